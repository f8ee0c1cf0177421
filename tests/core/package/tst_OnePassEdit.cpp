// The one-pass edit against the window's way (operations on a tree and a
// working archive, then the save): the same package, byte for byte; and a
// failed or killed run never leaves an output or a temporary file.
#include "core/base/DriveType.h"
#include "core/base/FileHelpers.h"
#include "core/base/Operation.h"
#include "core/base/TestHooks.h"
#include "core/base/ToolRunner.h"
#include "core/base/UniqueFd.h"
#include "core/format/ArchiveEditor.h"
#include "core/format/ZipFormat.h"
#include "core/package/LibraryPlacement.h"
#include "core/package/OnePassAdd.h"
#include "core/package/OnePassEdit.h"
#include "core/package/PackageLayout.h"
#include "core/workspace/ApkOperations.h"
#include "core/workspace/AppState.h"
#include "core/workspace/ReplaceImage.h"
#include "core/workspace/SavePackage.h"
#include "support/RecordingReporter.h"
#include "support/ResultCheck.h"
#include "support/TestBundle.h"
#include "support/ZipFixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTest>

#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr qint64 kConfigTime = 1700000000;

const QList<QPair<QString, QByteArray>> kMembers{
    {"META-INF/", ""},
    {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
    {"META-INF/CERT.RSA", "old signature"},
    {"META-INF/com/android/otacert", "an older certificate"},
    {"system/", ""},
    {"system/build.prop",
     "# begin build properties\nro.build.version.release=4.4.2\nro.product.cpu.abi=armeabi-v7a\n"
     "ro.product.cpu.abi2=armeabi\n# end\n"},
    {"system/app/Music.apk", "music"},
    {"system/app/Video.apk", QByteArray(40000, 'v')},
    {"system/etc/key.xml", "<keys/>\n"},
    {"logo.img", "logo"},
    {"boot.img", "boot"}};

QByteArray noise(qsizetype size, quint32 seed) {
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (char& byte : data)
        byte = static_cast<char>(random.generate() & 0xff);
    return data;
}

QByteArray text(qsizetype size) {
    QByteArray data;
    for (int line = 0; data.size() < size; ++line)
        data += "line " + QByteArray::number(line) + " of a compressible image\n";
    data.truncate(size);
    return data;
}

QStringList temporariesIn(const QString& directory) {
    return QDir(directory).entryList({".*.corvane-part"}, QDir::Files | QDir::Hidden);
}

// An edit as the command line asks for it.
struct Edit {
    enum Kind { Delete, Replace, Add, AddSystemApk, SetProp, UnsetProp } kind;
    QString target;   // member, image slot, property key, or an APK of the test data
    QByteArray value; // file contents, the property's value, or the device's ABIs
};

} // namespace

Q_DECLARE_METATYPE(QList<Edit>)

class TestOnePassEdit : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void makesThePackageTheWindowSaves_data();
    void makesThePackageTheWindowSaves();
    void failureLeavesNoOutput_data();
    void failureLeavesNoOutput();
    void killedRunLeavesNoOutputAndTheNextCleansUp();
    void signsWithACustomersKey_data();
    void signsWithACustomersKey();
    void sameEditsGiveTheSameBytes();

private:
    Operation op() { return Operation{*m_state, m_reporter, m_runner}; }
    QString file(const QString& relative) const { return m_bundle->file(relative); }
    // An APK of the test data, or one the test made in sources/.
    QString apkFile(const QString& name) const {
        const QString made = file("sources/" + name);
        return QFileInfo::exists(made) ? made : QStringLiteral(CORVANE_TESTDATA_DIR "/") + name;
    }
    OnePassEditPlan planFor(const QList<Edit>& edits, const QString& output);
    QString windowSave(const QList<Edit>& edits);

    std::unique_ptr<TestBundle> m_bundle;
    std::unique_ptr<AppState> m_state;
    RecordingReporter m_reporter{true};
    ToolRunner m_runner;
    QString m_package;
};

void TestOnePassEdit::init() {
    m_bundle = std::make_unique<TestBundle>();
    m_state = std::make_unique<AppState>(m_bundle->path());
    SetDriveClassifierForTesting([](const QString&) { return false; });
    m_package = file("user files/update.zip");
    QVERIFY(QDir().mkpath(file("user files")));
    QVERIFY(WriteZip(m_package, kMembers));
}

void TestOnePassEdit::cleanup() {
    SetDriveClassifierForTesting(nullptr);
    SetOutgoingBytesHookForTesting(nullptr);
    FileHelpers::SetFileFaultsForTesting(nullptr);
    SetFaultPointHookForTesting(nullptr);
    m_state.reset();
    m_bundle.reset();
}

OnePassEditPlan TestOnePassEdit::planFor(const QList<Edit>& edits, const QString& output) {
    QList<ArchiveMember> members;
    [[maybe_unused]] const bool read = ReadArchiveMembers(m_package, &members, nullptr);
    QStringList files;
    for (const ArchiveMember& member : members) {
        if (!member.isDirectory)
            files << member.name;
    }
    OnePassAddContext context;
    context.output = output;
    [[maybe_unused]] const bool loaded = context.platformKey.load(
        file("Config/platform.x509.pem"), file("Config/platform.pk8"), nullptr);
    OnePassEditPlan plan;
    plan.package = m_package;
    plan.output = output;
    plan.certificate = file("Config/testkey.x509.pem");
    plan.privateKey = file("Config/testkey.pk8");
    plan.configTime = kConfigTime;
    for (const Edit& edit : edits) {
        const QString source = file("sources/" + edit.target);
        switch (edit.kind) {
        case Edit::Delete:
            plan.changes.append({ArchiveChangeKind::Remove, edit.target, {}});
            ApplyChangeToMembers(plan.changes.last(), &files);
            break;
        case Edit::Replace:
        case Edit::Add:
            plan.changes.append({ArchiveChangeKind::Put, edit.target, source});
            ApplyChangeToMembers(plan.changes.last(), &files);
            break;
        case Edit::AddSystemApk: {
            OnePassApkAdd add;
            add.source = apkFile(edit.target);
            add.deviceAbis = ParseAbiList(QString::fromUtf8(edit.value));
            if (PlanOnePassAdd(add, context, m_reporter, &files, &plan.changes).failed())
                return {};
            break;
        }
        case Edit::SetProp:
            plan.propEdits.append({edit.target, QString::fromUtf8(edit.value)});
            break;
        case Edit::UnsetProp:
            plan.propEdits.append({edit.target, std::nullopt});
            break;
        }
    }
    return plan;
}

// The window's way: the package copied to the working archive and unpacked
// into the tree, the operations, the configuration files put back, the save.
QString TestOnePassEdit::windowSave(const QList<Edit>& edits) {
    const QString archive = file("zipTemp/temp.zip");
    QDir().mkpath(file("zipTemp"));
    QFile::remove(archive);
    QDir(file("srctemp")).removeRecursively();
    QFile::copy(m_package, archive);
    for (const auto& [name, data] : kMembers) {
        if (!name.endsWith('/'))
            WriteFile(file("srctemp/" + name), data);
    }
    m_state->setWorkingArchivePath(archive);
    QList<BuildPropEdit> propEdits;
    for (const Edit& edit : edits) {
        const QString source = file("sources/" + edit.target);
        Result result = Result::done();
        switch (edit.kind) {
        case Edit::Delete:
            result = DeleteApks(op(), Partition::System, {file("srctemp/" + edit.target)}).result;
            break;
        case Edit::Replace:
            result = ReplaceImage(op(), *FindImageSlot(edit.target), source);
            break;
        case Edit::Add:
            // What an add commits for an APK without native libraries.
            if (!ApplyArchiveChanges(archive, {{ArchiveChangeKind::Put, edit.target, source}}))
                return {};
            break;
        case Edit::AddSystemApk: {
            AddApkOptions options;
            const QStringList abis = ParseAbiList(QString::fromUtf8(edit.value));
            if (!abis.isEmpty())
                options.deviceAbis = abis;
            result = AddApk(op(), Partition::System, apkFile(edit.target), options);
            break;
        }
        case Edit::SetProp:
            propEdits.append({edit.target, QString::fromUtf8(edit.value)});
            break;
        case Edit::UnsetProp:
            propEdits.append({edit.target, std::nullopt});
            break;
        }
        if (result.failed())
            return {};
    }
    if (!propEdits.isEmpty()) {
        const QString tree = file("srctemp/system/build.prop");
        WriteFile(tree, ApplyBuildPropEdits(ReadFile(tree), propEdits));
        const struct timespec times[2] = {{kConfigTime, 0}, {kConfigTime, 0}};
        ::utimensat(AT_FDCWD, QFile::encodeName(tree).constData(), times, 0);
    }
    if (PutBackConfigFiles(op()).failed())
        return {};
    const QString output = file("user files/window.zip");
    return SignPackageTo(op(), output).succeeded() ? output : QString();
}

void TestOnePassEdit::makesThePackageTheWindowSaves_data() {
    QTest::addColumn<QList<Edit>>("edits");
    QTest::addRow("no edit") << QList<Edit>{};
    QTest::addRow("delete") << QList<Edit>{{Edit::Delete, "system/app/Music.apk", {}}};
    QTest::addRow("replace small image") << QList<Edit>{{Edit::Replace, "logo.img", "a new logo"}};
    QTest::addRow("replace large compressible image")
        << QList<Edit>{{Edit::Replace, "logo.img", text(3 << 20)}};
    QTest::addRow("replace large incompressible image")
        << QList<Edit>{{Edit::Replace, "boot.img", noise((2 << 20) + 17, 7)}};
    // The package itself as the new image (a second name of its file): it is
    // only read, so it may be a source of the one pass.
    QTest::addRow("replace an image with the package")
        << QList<Edit>{{Edit::Replace, "boot.img", "=package"}};
    QTest::addRow("add a file") << QList<Edit>{{Edit::Add, "system/app/New.apk", noise(5000, 3)}};
    QTest::addRow("set a property") << QList<Edit>{{Edit::SetProp, "ro.build.version.release", "9"},
                                                   {Edit::SetProp, "ro.customer", "acme"}};
    QTest::addRow("unset a property") << QList<Edit>{{Edit::UnsetProp, "ro.product.cpu.abi2", {}}};
    QTest::addRow("property already so")
        << QList<Edit>{{Edit::SetProp, "ro.build.version.release", "4.4.2"}};
    QTest::addRow("all at once") << QList<Edit>{{Edit::Delete, "system/app/Music.apk", {}},
                                                {Edit::Delete, "system/app/Video.apk", {}},
                                                {Edit::Replace, "logo.img", text((1 << 20) + 5)},
                                                {Edit::Add, "system/app/New.apk", noise(5000, 3)},
                                                {Edit::SetProp, "ro.customer", "acme"},
                                                {Edit::AddSystemApk, "NativeDemo.apk", "armeabi"}};
    // A system APK signed with the platform key, its libraries read out of
    // it: by the device's ABIs, or (none known) every file below lib/
    // flattened, a name met twice replaced by the later one.
    QTest::addRow("add a system APK, its libraries by ABI")
        << QList<Edit>{{Edit::AddSystemApk, "NativeDemo.apk", "armeabi-v7a,armeabi"}};
    QTest::addRow("add a system APK of both bitnesses")
        << QList<Edit>{{Edit::AddSystemApk, "NativeDemo.apk", "arm64-v8a,armeabi-v7a"}};
    QTest::addRow("add a system APK, its libraries flattened")
        << QList<Edit>{{Edit::AddSystemApk, "NativeDemo.apk", ""}};
    // Its members in reverse order: the libraries still go in the order of
    // the unpacked APK's folders.
    QTest::addRow("add a system APK stored out of order, libraries flattened")
        << QList<Edit>{{Edit::AddSystemApk, "Reversed.apk", ""}};
    QTest::addRow("add a system APK stored out of order, libraries by ABI")
        << QList<Edit>{{Edit::AddSystemApk, "Reversed.apk", "arm64-v8a,armeabi-v7a"}};
    QTest::addRow("add a system APK twice")
        << QList<Edit>{{Edit::AddSystemApk, "Plain.apk", ""},
                       {Edit::Delete, "system/app/Music.apk", {}},
                       {Edit::AddSystemApk, "Plain.apk", ""}};
}

void TestOnePassEdit::makesThePackageTheWindowSaves() {
    QFETCH(QList<Edit>, edits);
    for (const Edit& edit : edits) {
        if (edit.value == "=package") {
            QVERIFY(QDir().mkpath(file("sources")));
            QCOMPARE(::link(QFile::encodeName(m_package).constData(),
                            QFile::encodeName(file("sources/" + edit.target)).constData()),
                     0);
        } else if (edit.target == "Reversed.apk") {
            const QMap<QString, QByteArray> apk =
                ReadZip(QStringLiteral(CORVANE_TESTDATA_DIR "/NativeDemo.apk"));
            QList<QPair<QString, QByteArray>> reversed;
            for (auto it = apk.cbegin(); it != apk.cend(); ++it)
                reversed.prepend({it.key(), it.value()});
            QVERIFY(QDir().mkpath(file("sources")));
            QVERIFY(WriteZip(file("sources/Reversed.apk"), reversed));
        } else if (edit.kind == Edit::Replace || edit.kind == Edit::Add) {
            QVERIFY(WriteFile(file("sources/" + edit.target), edit.value));
        }
    }
    const QString output = file("user files/onepass.zip");
    const Result result = RunOnePassEdit(planFor(edits, output));
    QVERIFY2(result.succeeded(), qPrintable(result.cause()));
    const QString window = windowSave(edits);
    QVERIFY(!window.isEmpty());

    QCOMPARE(ZipMemberNames(output), ZipMemberNames(window));
    QCOMPARE(ReadZip(output), ReadZip(window));
    QVERIFY(ReadFile(output) == ReadFile(window));
    QCOMPARE(FailureOf(VerifySignedPackage(output, file("Config/testkey.x509.pem"))), QString());
    QCOMPARE(temporariesIn(file("user files")), QStringList());
}

void TestOnePassEdit::failureLeavesNoOutput_data() {
    QTest::addColumn<QString>("fault");
    QTest::addRow("disk full") << "full";
    QTest::addRow("broken key") << "key";
    QTest::addRow("missing source") << "source";
    QTest::addRow("member to delete is not there") << "delete";
    // Its signed copy is made as the copy is written.
    QTest::addRow("APK damaged before it is signed") << "apk";
    QTest::addRow("stopped") << "stop";
    // As the window's save, the one pass checks the file it wrote.
    QTest::addRow("a byte of a member damaged after writing") << "damaged";
}

void TestOnePassEdit::failureLeavesNoOutput() {
    QFETCH(QString, fault);
    const QString output = file("user files/out.zip");
    QVERIFY(WriteFile(output, "an earlier output"));
    QVERIFY(WriteFile(file("sources/logo.img"), text(3 << 20)));
    QList<Edit> edits{{Edit::Replace, "logo.img", {}}, {Edit::SetProp, "ro.customer", "acme"}};
    if (fault == "source")
        edits.append({Edit::Add, "system/app/Gone.apk", {}});
    if (fault == "delete")
        edits.append({Edit::Delete, "system/app/Gone.apk", {}});
    if (fault == "apk") {
        QVERIFY(QFile::copy(apkFile("NativeDemo.apk"), file("sources/Damaged.apk")));
        edits.append({Edit::AddSystemApk, "Damaged.apk", "armeabi"});
    }
    OnePassEditPlan plan = planFor(edits, output);
    QVERIFY(!plan.package.isEmpty());
    if (fault == "apk")
        QVERIFY(WriteFile(file("sources/Damaged.apk"), "no longer a ZIP"));
    if (fault == "key")
        QVERIFY(WriteFile(file("Config/testkey.pk8"), "not a key"));
    if (fault == "full")
        FileHelpers::SetFileFaultsForTesting(
            [&](FileHelpers::FileOp operation, const QString& path) {
                return operation == FileHelpers::FileOp::WriteFile && path == output;
            });
    // A byte of logo.img's data changed after the signature's digest took
    // it, on its way to the file: the package on disk is not the one signed.
    qint64 damageAt = -1;
    if (fault == "damaged")
        SetOutgoingBytesHookForTesting([&](qint64 position, char* data, qint64 size) {
            if (damageAt < 0) {
                const qsizetype name = QByteArray::fromRawData(data, size).indexOf("logo.img");
                if (name >= 0)
                    damageAt = position + name + (1 << 10);
            }
            if (damageAt >= position && damageAt < position + size) {
                data[damageAt - position] ^= 0x20;
                damageAt = std::numeric_limits<qint64>::max();
            }
        });
    const Result result =
        RunOnePassEdit(plan, [&](int percent) { return fault != "stop" || percent < 50; });
    QVERIFY(result.failed());
    QVERIFY(!result.cause().isEmpty());
    SetOutgoingBytesHookForTesting(nullptr);
    if (fault == "damaged")
        QVERIFY2(result.cause().contains("member logo.img of the signed package is damaged"),
                 qPrintable(result.cause()));
    QCOMPARE(ReadFile(output), QByteArray("an earlier output"));
    QCOMPARE(temporariesIn(file("user files")), QStringList());
}

void TestOnePassEdit::killedRunLeavesNoOutputAndTheNextCleansUp() {
    const QString output = file("user files/out.zip");
    QVERIFY(WriteFile(file("sources/logo.img"), text(1 << 20)));
    const QList<Edit> edits{{Edit::Replace, "logo.img", {}},
                            {Edit::SetProp, "ro.customer", "acme"}};
    const OnePassEditPlan plan = planFor(edits, output);
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // Killed once the temporary is complete, before the rename.
        SetFaultPointHookForTesting([](const char* name) {
            if (QByteArray(name) == "onepass:written")
                ::_exit(9);
            return FaultAction::None;
        });
        RunOnePassEdit(plan);
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 9);
    QVERIFY(!FileHelpers::PathExists(output));
    QVERIFY(!temporariesIn(file("user files")).isEmpty());

    const Result result = RunOnePassEdit(plan);
    QVERIFY2(result.succeeded(), qPrintable(result.cause()));
    QCOMPARE(temporariesIn(file("user files")), QStringList());
    QCOMPARE(FailureOf(VerifySignedPackage(output, file("Config/testkey.x509.pem"))), QString());
}

// A customer's key in the other encodings: the certificate in DER, the
// PKCS#8 key in PEM.
void TestOnePassEdit::signsWithACustomersKey_data() {
    QTest::addColumn<bool>("derCertificate");
    QTest::addColumn<bool>("pemKey");
    QTest::addRow("PEM key") << false << true;
    QTest::addRow("DER certificate, PEM key") << true << true;
    QTest::addRow("DER certificate, DER key") << true << false;
}

void TestOnePassEdit::signsWithACustomersKey() {
    QFETCH(bool, derCertificate);
    QFETCH(bool, pemKey);
    const QString pem = file("Config/testkey.x509.pem");
    const QString certificate = derCertificate ? file("customer/cert.der") : pem;
    const QString key = pemKey ? file("customer/key.pem") : file("Config/testkey.pk8");
    QVERIFY(QDir().mkpath(file("customer")));
    QProcess openssl;
    if (derCertificate) {
        openssl.start("openssl", {"x509", "-in", pem, "-outform", "DER", "-out", certificate});
        QVERIFY(openssl.waitForFinished() && openssl.exitCode() == 0);
    }
    if (pemKey) {
        openssl.start("openssl", {"pkcs8", "-inform", "DER", "-nocrypt", "-in",
                                  file("Config/testkey.pk8"), "-out", key});
        QVERIFY(openssl.waitForFinished() && openssl.exitCode() == 0);
        QVERIFY(ReadFile(key).startsWith("-----BEGIN PRIVATE KEY-----"));
    }
    const QString output = file("user files/customer.zip");
    OnePassEditPlan plan = planFor({{Edit::SetProp, "ro.customer", "acme"}}, output);
    plan.certificate = certificate;
    plan.privateKey = key;
    const Result result = RunOnePassEdit(plan);
    QVERIFY2(result.succeeded(), qPrintable(result.cause()));
    QCOMPARE(FailureOf(VerifySignedPackage(output, pem)), QString());
    QCOMPARE(ReadZip(output).value("META-INF/com/android/otacert"), ReadFile(certificate));
}

QTEST_GUILESS_MAIN(TestOnePassEdit)
// The same package, edits and keys give the same bytes, by the one pass and
// by the window's save alike, whatever the thread count, the clock or the
// files' times; SOURCE_DATE_EPOCH dates the members the edits write.
void TestOnePassEdit::sameEditsGiveTheSameBytes() {
    const QList<Edit> edits{{Edit::Delete, "system/app/Music.apk", {}},
                            {Edit::Replace, "logo.img", text((1 << 20) + 5)},
                            {Edit::Add, "system/app/New.apk", noise(5000, 3)},
                            {Edit::SetProp, "ro.customer", "acme"},
                            {Edit::AddSystemApk, "NativeDemo.apk", "armeabi-v7a,armeabi"}};
    QVERIFY(WriteFile(file("sources/logo.img"), edits[1].value));
    QVERIFY(WriteFile(file("sources/system/app/New.apk"), edits[2].value));
    const QByteArray savedThreads = qgetenv("CORVANE_THREADS");
    const QByteArray savedEpoch = qgetenv("SOURCE_DATE_EPOCH");
    const bool hadThreads = qEnvironmentVariableIsSet("CORVANE_THREADS");
    const bool hadEpoch = qEnvironmentVariableIsSet("SOURCE_DATE_EPOCH");
    const auto restore = qScopeGuard([&] {
        hadThreads ? qputenv("CORVANE_THREADS", savedThreads) : qunsetenv("CORVANE_THREADS");
        hadEpoch ? qputenv("SOURCE_DATE_EPOCH", savedEpoch) : qunsetenv("SOURCE_DATE_EPOCH");
    });
    const auto setTimes = [&](const QDateTime& when) {
        for (const QString& source :
             {file("sources/logo.img"), file("sources/system/app/New.apk")}) {
            QFile touched(source);
            if (!touched.open(QIODevice::ReadWrite) ||
                !touched.setFileTime(when, QFileDevice::FileModificationTime))
                return false;
        }
        return true;
    };
    // Each way, twice: other thread counts, other file times.
    const auto makeBoth = [&](const QByteArray& threads, const QDateTime& when, int run) {
        qputenv("CORVANE_THREADS", threads);
        if (!setTimes(when))
            return QStringList();
        const QString onePass = file(QStringLiteral("user files/onepass-%1.zip").arg(run));
        if (RunOnePassEdit(planFor(edits, onePass)).failed())
            return QStringList();
        const QString saved = windowSave(edits);
        const QString window = file(QStringLiteral("user files/window-%1.zip").arg(run));
        if (saved.isEmpty() || !QFile::rename(saved, window))
            return QStringList();
        return QStringList{onePass, window};
    };

    qunsetenv("SOURCE_DATE_EPOCH");
    const QStringList first = makeBoth("1", QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5)), 1);
    const QStringList second = makeBoth("4", QDateTime(QDate(2022, 6, 7), QTime(8, 9, 10)), 2);
    QCOMPARE(first.size(), 2);
    QCOMPARE(second.size(), 2);
    const QByteArray bytes = ReadFile(first[0]);
    QVERIFY(!bytes.isEmpty());
    for (const QString& output : first + second)
        QVERIFY2(ReadFile(output) == bytes, qPrintable(output));

    // 2023-11-14 22:13:20 UTC: every member the edits wrote carries it.
    qputenv("SOURCE_DATE_EPOCH", "1700000000");
    const QStringList dated = makeBoth("2", QDateTime(QDate(2021, 1, 1), QTime(0, 0)), 3);
    QCOMPARE(dated.size(), 2);
    QVERIFY(ReadFile(dated[0]) == ReadFile(dated[1]));
    UniqueFd fd = OpenUniqueFd(dated[0], O_RDONLY);
    ZipDirectory directory;
    QString error;
    QVERIFY2(ReadZipDirectory(fd.get(), &directory, &error), qPrintable(error));
    QStringList written;
    for (const ZipCentralEntry& entry : directory.entries) {
        const QString name = QString::fromUtf8(entry.rawName);
        const bool put = name == "logo.img" || name == "system/build.prop" ||
                         name.startsWith("system/app/") || name.startsWith("system/lib/");
        if (!put || name == "system/app/Video.apk")
            continue;
        written << name;
        QCOMPARE(int(entry.dosDate), (43 << 9) | (11 << 5) | 14);
        QCOMPARE(int(entry.dosTime), (22 << 11) | (13 << 5) | 10);
    }
    QVERIFY(written.contains("system/app/NativeDemo.apk"));
    QVERIFY(written.contains("system/app/New.apk"));
}

#include "tst_OnePassEdit.moc"
