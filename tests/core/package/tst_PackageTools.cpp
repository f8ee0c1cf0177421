#include "core/base/TestHooks.h"
#include "core/base/ToolRunner.h"
#include "core/base/WorkspacePaths.h"
#include "core/crypto/ApkSigner.h"
#include "core/package/PackageTools.h"
#include "support/TestBundle.h"
#include "support/ZipFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTest>
#include <QTimer>

namespace {

// A tool's result: whether it succeeded, its cause in cause. A result that
// breaks the tools' contract (a notice of its own, or a cause other than
// exactly on failure) answers the opposite, so that the test fails.
bool Succeeded(const Result& result, QString* cause) {
    *cause = result.cause();
    if (result.notice().kind != Notice::Kind::None || result.failed() == cause->isEmpty())
        return !result.succeeded();
    return result.succeeded();
}

} // namespace

// The bundle's 7-Zip and the APK signing with its platform key, run by a
// runner without an observer (as the command-line tool runs them).
class TestPackageTools : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup() {
        SetFaultPointHookForTesting(nullptr);
        m_bundle.reset();
    }

    void extractsWithOddPaths_data();
    void extractsWithOddPaths();
    void newDirectoryNamedWithStarIsRefused();
    void overwritesWithoutAsking();
    void extractorArgumentsAndExitCodes_data();
    void extractorArgumentsAndExitCodes();
    void damagedArchiveFails_data();
    void damagedArchiveFails();
    void missingExtractorFails();
    void stoppedExtractionFails();
    void emptyPathNeverReachesTheExtractor_data();
    void emptyPathNeverReachesTheExtractor();

    void platformSigningReplacesOldOutput();
    void platformSigningOfNonApkLeavesNoOutput();
    void unreadableMemberLeavesNoOutput();
    void platformSignatureIsChecked_data();
    void platformSignatureIsChecked();
    void givenKeyPairSignsInsteadOfThePlatformKey_data();
    void givenKeyPairSignsInsteadOfThePlatformKey();
    void platformPairInEveryEncodingSigns_data();
    void platformPairInEveryEncodingSigns();
    void outputNamingInputIsRefused_data();
    void outputNamingInputIsRefused();

private:
    QString file(const QString& relative) const { return m_bundle->file(relative); }
    WorkspacePaths paths() const { return WorkspacePaths(m_bundle->path()); }
    // An APK of the build's samples that signs.
    static QString notes() { return TestBundle::buildBundle() + "/samples/add/Notes.apk"; }
    // Stops the runner's program as soon as the condition holds.
    void stopWhen(ToolRunner& runner, QTimer& poll, std::function<bool()> condition);

    std::unique_ptr<TestBundle> m_bundle;
    QString m_input; // a small package to sign
};

void TestPackageTools::init() {
    m_bundle = std::make_unique<TestBundle>();
    QVERIFY(m_bundle->isValid());
    m_input = file("in dir/pack age.zip");
    QVERIFY(QDir().mkpath(file("in dir")));
    QVERIFY(WriteZip(m_input, {{"system/build.prop", "ro.build.version.release=4.4.2\n"},
                               {"logo.img", "logo"}}));
}

void TestPackageTools::stopWhen(ToolRunner& runner, QTimer& poll, std::function<bool()> condition) {
    poll.setInterval(20);
    connect(&poll, &QTimer::timeout, this, [&runner, &poll, condition] {
        if (runner.isRunning() && condition()) {
            poll.stop();
            runner.requestStop();
        }
    });
    poll.start();
}

void TestPackageTools::extractsWithOddPaths_data() {
    QTest::addColumn<QString>("archiveName");
    QTest::addColumn<QString>("outputName");
    // The directory that holds the output exists (the workspace's).
    QTest::addColumn<bool>("parentExists");
    // A second archive whose name the first one's would match as a wildcard.
    QTest::addColumn<QString>("decoyName");
    QTest::newRow("plain") << "pkg.zip"
                           << "out" << false << "";
    QTest::newRow("blanks") << "my package.zip"
                            << "out dir/with blanks" << false << "";
    QTest::newRow("chinese") << "固件 包.zip"
                             << "输出/目录" << false << "";
    QTest::newRow("star is no wildcard") << "pkg*.zip"
                                         << "app*dir/srctemp" << true << "pkg-other.zip";
    QTest::newRow("question mark is no wildcard") << "pkg?.zip"
                                                  << "out?" << false << "pkgX.zip";
}

void TestPackageTools::extractsWithOddPaths() {
    QFETCH(QString, archiveName);
    QFETCH(QString, outputName);
    QFETCH(bool, parentExists);
    QFETCH(QString, decoyName);
    const QString archive = file("in/" + archiveName);
    QVERIFY(QDir().mkpath(file("in")));
    QVERIFY(WriteZip(archive, {{"system/build.prop", "ro.build.version.release=5.1.1\n"},
                               {"system/app/Music.apk", "apk"},
                               {"logo.img", QByteArray(4096, 'L')}}));
    if (!decoyName.isEmpty())
        QVERIFY(WriteZip(file("in/" + decoyName), {{"decoy.txt", "decoy"}}));
    const QString output = file(outputName); // does not exist yet
    if (parentExists)
        QVERIFY(QDir().mkpath(QFileInfo(output).absolutePath()));
    ToolRunner runner;
    QString error;
    QVERIFY2(Succeeded(ExtractArchive(runner, paths(), archive, output), &error),
             qPrintable(error));
    QCOMPARE(ReadFile(output + "/system/build.prop"),
             QByteArray("ro.build.version.release=5.1.1\n"));
    QCOMPARE(ReadFile(output + "/system/app/Music.apk"), QByteArray("apk"));
    QCOMPARE(ReadFile(output + "/logo.img"), QByteArray(4096, 'L'));
    QCOMPARE(QDir(output).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList({"logo.img", "system"}));
    // Nothing went anywhere else.
    const QStringList top =
        QDir(m_bundle->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    QCOMPARE(QSet<QString>(top.begin(), top.end()),
             QSet<QString>({"Config", "in", "in dir", outputName.section('/', 0, 0)}));
}

void TestPackageTools::newDirectoryNamedWithStarIsRefused() {
    // 7-Zip would put the files into a directory named after the archive.
    const QString archive = file("pkg.zip");
    QVERIFY(WriteZip(archive, {{"a.txt", "a"}}));
    const QString before = QDir(m_bundle->path()).entryList().join('|');
    ToolRunner runner;
    QString error;
    QVERIFY(!Succeeded(ExtractArchive(runner, paths(), archive, file("new*/out")), &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(QDir(m_bundle->path()).entryList().join('|'), before);
}

void TestPackageTools::overwritesWithoutAsking() {
    const QString archive = file("pkg.zip");
    QVERIFY(WriteZip(archive, {{"a.txt", "new"}}));
    const QString output = file("out");
    QVERIFY(WriteFile(output + "/a.txt", "old"));
    QVERIFY(WriteFile(output + "/kept.txt", "kept"));
    ToolRunner runner;
    QVERIFY(ExtractArchive(runner, paths(), archive, output).succeeded());
    QCOMPARE(ReadFile(output + "/a.txt"), QByteArray("new"));
    QCOMPARE(ReadFile(output + "/kept.txt"), QByteArray("kept"));
}

void TestPackageTools::extractorArgumentsAndExitCodes_data() {
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("success");
    QTest::newRow("0 success") << 0 << true;
    QTest::newRow("1 warnings only") << 1 << true;
    QTest::newRow("2 fatal error") << 2 << false;
    QTest::newRow("8 out of memory") << 8 << false;
}

void TestPackageTools::extractorArgumentsAndExitCodes() {
    QFETCH(int, exitCode);
    QFETCH(bool, success);
    const QString argsFile = file("args.txt");
    m_bundle->replaceToolWithScript(
        "Config/7za", QString("for a in \"$@\"; do echo \"$a\" >> '%1'; done\nexit %2")
                          .arg(argsFile)
                          .arg(exitCode));
    const QString archive = file("in dir/pkg.zip");
    const QString output = file("out dir");
    ToolRunner runner;
    QString error;
    QCOMPARE(Succeeded(ExtractArchive(runner, paths(), archive, output), &error), success);
    QCOMPARE(error.isEmpty(), success);
    // -spd: wildcard characters are part of the names; -bsp1: progress on
    // standard output; -y: every question answered yes.
    QCOMPARE(QString::fromUtf8(ReadFile(argsFile)).split('\n', Qt::SkipEmptyParts),
             QStringList({"x", "-spd", "-bsp1", archive, "-o" + output, "-y"}));
}

void TestPackageTools::damagedArchiveFails_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("not a zip") << QByteArray("this is plain text, not an archive\n");
    QTest::newRow("empty file") << QByteArray();
    QByteArray truncated;
    {
        QTemporaryDir dir;
        const QString full = dir.filePath("full.zip");
        WriteZip(full, {{"big.bin", QByteArray(200000, 'x') + QByteArray::number(12345)}});
        truncated = ReadFile(full).left(300);
    }
    QTest::newRow("truncated") << truncated;
}

void TestPackageTools::damagedArchiveFails() {
    QFETCH(QByteArray, bytes);
    const QString archive = file("bad.zip");
    QVERIFY(WriteFile(archive, bytes));
    ToolRunner runner;
    QString error;
    QVERIFY(!Succeeded(ExtractArchive(runner, paths(), archive, file("out")), &error));
    // 7-Zip ran to its end and said no (exit code 2 or more).
    QVERIFY2(error.contains("exit code"), qPrintable(error));
}

void TestPackageTools::missingExtractorFails() {
    m_bundle->removeTool("Config/7za");
    const QString archive = file("pkg.zip");
    QVERIFY(WriteZip(archive, {{"a.txt", "a"}}));
    ToolRunner runner;
    QString error;
    QVERIFY(!Succeeded(ExtractArchive(runner, paths(), archive, file("out")), &error));
    QVERIFY2(error.contains("could not be started"), qPrintable(error));
    QVERIFY(!QFileInfo::exists(file("out")));
}

void TestPackageTools::stoppedExtractionFails() {
    const QString started = file("started");
    m_bundle->replaceToolWithScript("Config/7za",
                                    QString("touch '%1'\nexec sleep 30").arg(started));
    const QString archive = file("pkg.zip");
    QVERIFY(WriteZip(archive, {{"a.txt", "a"}}));
    ToolRunner runner;
    QTimer poll;
    stopWhen(runner, poll, [&] { return QFileInfo::exists(started); });
    QString error;
    QVERIFY(!Succeeded(ExtractArchive(runner, paths(), archive, file("out")), &error));
    QVERIFY2(error.contains("stopped"), qPrintable(error));
}

void TestPackageTools::emptyPathNeverReachesTheExtractor_data() {
    QTest::addColumn<bool>("archiveEmpty");
    QTest::addColumn<bool>("outputEmpty");
    QTest::newRow("no archive") << true << false;
    QTest::newRow("no output directory") << false << true;
}

void TestPackageTools::emptyPathNeverReachesTheExtractor() {
    QFETCH(bool, archiveEmpty);
    QFETCH(bool, outputEmpty);
    const QString called = file("called");
    m_bundle->replaceToolWithScript("Config/7za", QString("touch '%1'").arg(called));
    ToolRunner runner;
    QString error;
    QVERIFY(!Succeeded(ExtractArchive(runner, paths(), archiveEmpty ? QString() : file("pkg.zip"),
                                      outputEmpty ? QString() : file("out")),
                       &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!QFileInfo::exists(called));
}

void TestPackageTools::platformSigningReplacesOldOutput() {
    const QString output = file("out dir/signed 包.apk");
    QVERIFY(WriteFile(output, "old output"));
    ToolRunner runner;
    QString error;
    QVERIFY2(Succeeded(SignArchive(runner, paths(), notes(), output), &error), qPrintable(error));
    // The members survive; the copy carries a signature of its own.
    const QMap<QString, QByteArray> in = ReadZip(notes());
    const QMap<QString, QByteArray> out = ReadZip(output);
    for (auto it = in.begin(); it != in.end(); ++it)
        if (!it.key().startsWith("META-INF/"))
            QCOMPARE(out.value(it.key()), it.value());
    QVERIFY(out.contains("META-INF/CERT.SF"));
}

void TestPackageTools::platformSigningOfNonApkLeavesNoOutput() {
    // Not an APK: no manifest for the signer to read.
    const QString output = file("Apktemp/pack.apk");
    QVERIFY(QDir().mkpath(file("Apktemp")));
    ToolRunner runner;
    QString error;
    QVERIFY(!Succeeded(SignArchive(runner, paths(), m_input, output), &error));
    QVERIFY2(error.contains("AndroidManifest.xml is missing"), qPrintable(error));
    QVERIFY(!QFileInfo::exists(output));
}

void TestPackageTools::unreadableMemberLeavesNoOutput() {
    // A member compressed with bzip2, made by the real 7-Zip: the signer
    // cannot read it.
    const QString members = file("members");
    QVERIFY(
        WriteFile(members + "/AndroidManifest.xml", ReadZip(notes()).value("AndroidManifest.xml")));
    QVERIFY(WriteFile(members + "/assets/big.txt", QByteArray(4096, 'b')));
    const QString input = file("bzip2.apk");
    QProcess zip;
    zip.setWorkingDirectory(members);
    zip.start(file("Config/7za"),
              {"a", "-tzip", "-mm=BZip2", input, "AndroidManifest.xml", "assets"});
    QVERIFY(zip.waitForFinished(-1));
    QCOMPARE(zip.exitCode(), 0);
    const QString output = file("Apktemp/bzip2.apk");
    QVERIFY(QDir().mkpath(file("Apktemp")));
    QVERIFY(WriteFile(output, "old output"));
    ToolRunner runner;
    QString error;
    QVERIFY(!Succeeded(SignArchive(runner, paths(), input, output), &error));
    QVERIFY2(error.contains("unsupported compression method 12"), qPrintable(error));
    QVERIFY(!QFileInfo::exists(output));
}

// What the platform signing gives is checked: a ZIP whose signature verifies
// with the platform certificate. A key pair that cannot sign is named before
// anything is signed.
void TestPackageTools::platformSignatureIsChecked_data() {
    // What the signed copy becomes at the "apk:signed" fault point: empty,
    // left as is; "garbage"; "unsigned" (the input); "testkey" (the input
    // signed with the test key).
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("keyFile"); // what replaces Config/platform.pk8; empty: nothing
    QTest::addColumn<QString>("cause");   // empty: signed
    QTest::newRow("signed with the platform key") << QString() << QString() << QString();
    QTest::newRow("garbage") << "garbage" << QString() << "the signed APK is not a readable ZIP";
    QTest::newRow("unsigned copy")
        << "unsigned" << QString()
        << "the signed APK carries no signature (META-INF/*.SF and its signature block)";
    QTest::newRow("signed with another key")
        << "testkey" << QString() << "the signed APK is not signed with the platform certificate";
    QTest::newRow("damaged platform key")
        << QString() << "garbage"
        << "the platform key \"{bundle}/Config/platform.pk8\" is missing or damaged";
    QTest::newRow("platform key of another certificate")
        << QString() << "Config/testkey.pk8"
        << "the platform key \"{bundle}/Config/platform.pk8\" does not belong to the platform "
           "certificate \"{bundle}/Config/platform.x509.pem\"";
}

void TestPackageTools::platformSignatureIsChecked() {
    QFETCH(QString, damage);
    QFETCH(QString, keyFile);
    QFETCH(QString, cause);
    cause.replace("{bundle}", m_bundle->path());
    const QString input = notes();
    const QString output = file("Apktemp/Notes.apk");
    SigningKey testKey;
    QString error;
    QVERIFY2(testKey.load(file("Config/testkey.x509.pem"), file("Config/testkey.pk8"), &error),
             qPrintable(error));
    bool reached = false;
    SetFaultPointHookForTesting([&](const char* name) {
        if (QByteArray(name) != "apk:signed" || damage.isEmpty())
            return FaultAction::None;
        reached = true;
        QString ignored;
        if (damage == "garbage")
            WriteFile(output, "garbage");
        else if (damage == "unsigned")
            WriteFile(output, ReadFile(input));
        else if (damage == "testkey")
            SignApk(input, output, testKey, &ignored);
        return FaultAction::None;
    });
    if (keyFile == "garbage")
        QVERIFY(WriteFile(file("Config/platform.pk8"), "garbage"));
    else if (!keyFile.isEmpty())
        QVERIFY(WriteFile(file("Config/platform.pk8"), ReadFile(file(keyFile))));
    QVERIFY(QDir().mkpath(file("Apktemp")));
    ToolRunner runner;
    QCOMPARE(Succeeded(SignArchive(runner, paths(), input, output), &error), cause.isEmpty());
    QVERIFY2(cause.isEmpty() ? error.isEmpty() : error.startsWith(cause), qPrintable(error));
    QCOMPARE(QFileInfo::exists(output), cause.isEmpty());
    QCOMPARE(reached, !damage.isEmpty());
}

// A customer's pair stands in for the platform key: it signs, and the signed
// copy is checked against its certificate.
// The window signs with the bundle's platform pair through the loader the
// command line uses for a customer's pair: every encoding it accepts there
// (certificate PEM or DER, PKCS#8 key PEM or DER) signs here too.
void TestPackageTools::platformPairInEveryEncodingSigns_data() {
    QTest::addColumn<bool>("derCertificate");
    QTest::addColumn<bool>("pemKey");
    QTest::newRow("PEM certificate, DER key") << false << false;
    QTest::newRow("PEM certificate, PEM key") << false << true;
    QTest::newRow("DER certificate, DER key") << true << false;
    QTest::newRow("DER certificate, PEM key") << true << true;
}

void TestPackageTools::platformPairInEveryEncodingSigns() {
    QFETCH(bool, derCertificate);
    QFETCH(bool, pemKey);
    const QString certificate = file("Config/platform.x509.pem");
    const QString key = file("Config/platform.pk8");
    const auto openssl = [](const QStringList& args) {
        QProcess process;
        process.start("openssl", args);
        return process.waitForFinished(60000) && process.exitCode() == 0;
    };
    if (derCertificate) {
        QVERIFY(openssl({"x509", "-in", certificate, "-outform", "DER", "-out", file("cert.der")}));
        QVERIFY(WriteFile(certificate, ReadFile(file("cert.der"))));
    }
    if (pemKey) {
        QVERIFY(
            openssl({"pkcs8", "-inform", "DER", "-nocrypt", "-in", key, "-out", file("key.pem")}));
        QVERIFY(ReadFile(file("key.pem")).startsWith("-----BEGIN PRIVATE KEY-----"));
        QVERIFY(WriteFile(key, ReadFile(file("key.pem"))));
    }
    SigningKey commandLine;
    QString error;
    QVERIFY2(commandLine.load(certificate, key, &error), qPrintable(error));
    const QString output = file("Apktemp/Notes.apk");
    QVERIFY(QDir().mkpath(file("Apktemp")));
    ToolRunner runner;
    QVERIFY2(Succeeded(SignArchive(runner, paths(), notes(), output), &error), qPrintable(error));
    QVERIFY(QFileInfo::exists(output));
}

void TestPackageTools::givenKeyPairSignsInsteadOfThePlatformKey_data() {
    QTest::addColumn<QString>("key");       // the private key given with the test certificate
    QTest::addColumn<bool>("platformCopy"); // the signed copy re-signed with the platform key
    QTest::addColumn<QString>("cause");     // empty: signed
    QTest::newRow("signed with the given pair") << "Config/testkey.pk8" << false << QString();
    QTest::newRow("copy signed with the platform key instead")
        << "Config/testkey.pk8" << true
        << "the signed APK is not signed with the platform certificate";
    QTest::newRow("key not the certificate's")
        << "Config/platform.pk8" << false << "the private key";
}

void TestPackageTools::givenKeyPairSignsInsteadOfThePlatformKey() {
    QFETCH(QString, key);
    QFETCH(bool, platformCopy);
    QFETCH(QString, cause);
    const QString input = notes();
    const QString output = file("Apktemp/Notes.apk");
    SigningKey platform;
    QString error;
    QVERIFY2(platform.load(file("Config/platform.x509.pem"), file("Config/platform.pk8"), &error),
             qPrintable(error));
    SetFaultPointHookForTesting([&](const char* name) {
        QString ignored;
        if (QByteArray(name) == "apk:signed" && platformCopy)
            SignApk(input, output, platform, &ignored);
        return FaultAction::None;
    });
    QVERIFY(QDir().mkpath(file("Apktemp")));
    ToolRunner runner;
    const bool signedCopy = Succeeded(
        SignArchive(runner, paths(), input, output, {file("Config/testkey.x509.pem"), file(key)}),
        &error);
    QCOMPARE(signedCopy, cause.isEmpty());
    QVERIFY2(cause.isEmpty() ? error.isEmpty() : error.contains(cause), qPrintable(error));
    QCOMPARE(QFileInfo::exists(output), cause.isEmpty());
}

void TestPackageTools::outputNamingInputIsRefused_data() {
    QTest::addColumn<QString>("output");
    QTest::newRow("the same path") << "in dir/Notes.apk";
    QTest::newRow("through ..") << "in dir/../in dir/Notes.apk";
    QTest::newRow("a link to it") << "alias.apk";
}

void TestPackageTools::outputNamingInputIsRefused() {
    QFETCH(QString, output);
    // An APK that signs: only the refusal stops it.
    const QString input = file("in dir/Notes.apk");
    QVERIFY(QFile::copy(notes(), input));
    QVERIFY(QFile::link(input, file("alias.apk")));
    const QByteArray before = ReadFile(input);
    ToolRunner runner;
    QString error;
    QVERIFY(!Succeeded(SignArchive(runner, paths(), input, file(output)), &error));
    QCOMPARE(error, QString("the output names the input"));
    QCOMPARE(ReadFile(input), before);
    QVERIFY(QFileInfo(file("alias.apk")).isSymLink());
}

QTEST_GUILESS_MAIN(TestPackageTools)
#include "tst_PackageTools.moc"
