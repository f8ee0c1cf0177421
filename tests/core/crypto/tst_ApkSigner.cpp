#include "core/crypto/ApkSigner.h"

#include "core/format/ZipFormat.h"
#include "support/BinaryXmlFixture.h"
#include "support/RawZip.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// The native signer judged as the device judges an APK: apksigner verifies
// the schemes signapk would choose, jarsigner (OpenJDK) the v1 signature;
// every member's contents equal those of signapk's output for the same input
// and key, the compressed members keep the input's bytes, and the stored ones
// are aligned as the device needs them.
class TestApkSigner : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void verifiedWithSignapksContents_data();
    void verifiedWithSignapksContents();
    void alignsLibrariesAfterNonAsciiNames();
    void ecKeySignsVerifiably();
    void minSdkVersionFromBinaryManifest_data();
    void minSdkVersionFromBinaryManifest();
    void minSdkCodenameIsAPlatformInDevelopment_data();
    void minSdkCodenameIsAPlatformInDevelopment();
    void refusesBadInputLeavingOutputAlone_data();
    void refusesBadInputLeavingOutputAlone();
    void refusesBadKeys_data();
    void refusesBadKeys();
    void signsOnlyNamesTheManifestCanCarry_data();
    void signsOnlyNamesTheManifestCanCarry();

private:
    QString tmp(const QString& name) const { return m_dir.filePath(name); }
    QString securityProperties() const { return tmp(QStringLiteral("java.security")); }
    QString rawApk(const QString& file, const QList<RawZipEntry>& extra);
    QString makeApk(const QString& name, int minSdk, const QMap<QString, QByteArray>& files,
                    const QStringList& storedFiles = {});
    bool makeKey(const QString& name, bool ec = false, int rsaBits = 2048);

    QTemporaryDir m_dir;
    SigningKey m_key;
    QMap<QString, QString> m_apks;
};

namespace {

const QString kSignapk = QStringLiteral("/usr/share/signapk/signapk.jar");
const QString kFrameworkRes = QStringLiteral("/usr/share/android-framework-res/framework-res.apk");

bool Run(const QString& program, const QStringList& args, const QString& dir = {},
         QByteArray* out = nullptr) {
    QProcess process;
    if (!dir.isEmpty())
        process.setWorkingDirectory(dir);
    process.start(program, args);
    const bool finished = process.waitForFinished(600000);
    const QByteArray stdOut = process.readAllStandardOutput();
    if (out)
        *out = stdOut;
    const bool ok =
        finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!ok)
        qWarning().noquote() << program << args.join(' ') << "failed:" << stdOut
                             << process.readAllStandardError();
    return ok;
}

QByteArray Slurp(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool Spill(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(data) == data.size() && file.flush();
}

QByteArray Noise(qsizetype size, quint32 seed) {
    QByteArray data(size, '\0');
    for (qsizetype i = 0; i < size; ++i) {
        seed = seed * 1664525u + 1013904223u;
        data[i] = static_cast<char>(seed >> 24);
    }
    return data;
}

// Random bytes of sixteen values: they compress to about half, so aapt
// deflates them and the signer's deflater has real work.
QByteArray HalfNoise(qsizetype size, quint32 seed) {
    QByteArray data = Noise(size, seed);
    for (char& c : data)
        c = static_cast<char>('a' + (c & 0x0f));
    return data;
}

quint32 Le(const QByteArray& d, qsizetype at, int bytes) {
    quint32 v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(d.at(at + i));
    return v;
}

// A member as it lies in a ZIP: its method and its data.
struct RawMember {
    quint32 method = 0;
    qint64 dataOffset = 0;
    QByteArray data;
};

// The members of a ZIP by name, from its central directory.
QMap<QByteArray, RawMember> RawMembers(const QByteArray& zip) {
    QMap<QByteArray, RawMember> members;
    qsizetype end = zip.size() - 22;
    while (end > 0 && Le(zip, end, 4) != 0x06054b50)
        --end;
    if (end <= 0)
        return members;
    qsizetype p = Le(zip, end + 16, 4);
    while (p + 46 <= end && Le(zip, p, 4) == 0x02014b50) {
        const quint32 nameLen = Le(zip, p + 28, 2);
        const quint32 extraLen = Le(zip, p + 30, 2);
        const quint32 commentLen = Le(zip, p + 32, 2);
        const qsizetype local = Le(zip, p + 42, 4);
        RawMember m;
        m.method = Le(zip, p + 10, 2);
        m.dataOffset = local + 30 + Le(zip, local + 26, 2) + Le(zip, local + 28, 2);
        m.data = zip.mid(m.dataOffset, Le(zip, p + 20, 4));
        members.insert(zip.mid(p + 46, nameLen), m);
        p += 46 + nameLen + extraLen + commentLen;
    }
    return members;
}

// Data offsets of the stored members (name -> offset).
QMap<QByteArray, qint64> StoredDataOffsets(const QByteArray& zip) {
    QMap<QByteArray, qint64> offsets;
    const QMap<QByteArray, RawMember> members = RawMembers(zip);
    for (auto it = members.cbegin(); it != members.cend(); ++it)
        if (it->method == 0)
            offsets.insert(it.key(), it->dataOffset);
    return offsets;
}

// Where a stored member's data is off the alignment the device needs (4
// bytes, native libraries 4096); empty when none is.
QString Misaligned(const QByteArray& zip) {
    const QMap<QByteArray, qint64> offsets = StoredDataOffsets(zip);
    QStringList off;
    for (auto it = offsets.cbegin(); it != offsets.cend(); ++it)
        if (it.value() % (it.key().endsWith(".so") ? 4096 : 4) != 0)
            off.append(QString::fromUtf8(it.key()));
    return off.join(QLatin1Char(' '));
}

// The signed data of the v2 (0x7109871a) or v3 (0xf05368c0) block of the
// first signer; empty when there is none.
QByteArray SchemeSignedData(const QByteArray& zip, quint32 id) {
    const qsizetype end = zip.size() - 22;
    const qsizetype directory = Le(zip, end + 16, 4);
    if (directory < 32 || zip.mid(directory - 16, 16) != "APK Sig Block 42")
        return {};
    const qsizetype start = directory - static_cast<qsizetype>(Le(zip, directory - 24, 4)) - 8;
    for (qsizetype p = start + 8; p + 12 <= directory - 24;) {
        const qsizetype length = Le(zip, p, 4);
        if (Le(zip, p + 8, 4) == id)
            return zip.mid(p + 12 + 12, Le(zip, p + 12 + 8, 4));
        p += 8 + length;
    }
    return {};
}

QByteArray Member(const QString& apk, const QString& name) {
    QByteArray bytes;
    Run(QStringLiteral("unzip"), {QStringLiteral("-p"), apk, name}, {}, &bytes);
    return bytes;
}

// Every member's contents as unzip reads them: the members' names and
// sizes in the archive's order, and their contents one after another (unzip
// checks each against its CRC-32). Compared whole, without extracting
// names an unzip of this locale would spell its own way.
struct Contents {
    QByteArray names;
    QList<QByteArray> sizes;
    QByteArray data;
};

Contents ContentsOf(const QString& apk) {
    Contents c;
    QByteArray listing;
    if (!Run(QStringLiteral("unzip"), {QStringLiteral("-Z1"), apk}, {}, &c.names) ||
        !Run(QStringLiteral("unzip"), {QStringLiteral("-v"), apk}, {}, &listing) ||
        !Run(QStringLiteral("unzip"), {QStringLiteral("-p"), apk}, {}, &c.data))
        return {};
    // unzip -v: a header, a line of dashes, a line per member, dashes again.
    int dashes = 0;
    for (const QByteArray& line : listing.split('\n')) {
        if (line.startsWith("--------"))
            ++dashes;
        else if (dashes == 1)
            c.sizes.append(line.simplified().split(' ').value(0));
    }
    return c;
}

// jarsigner's verdict on the v1 signature: every member but the signature's
// own files verified against the manifest; empty when it is, else what it
// said. SHA-1, which the device accepts below platform 18, is allowed.
QString JarsignerRefusal(const QString& apk, const QString& securityProperties) {
    QByteArray out;
    if (!Run(QStringLiteral("jarsigner"),
             {QStringLiteral("-J-Djava.security.properties=") + securityProperties,
              QStringLiteral("-verify"), QStringLiteral("-verbose"), apk},
             {}, &out))
        return QStringLiteral("jarsigner failed");
    QByteArray names;
    Run(QStringLiteral("unzip"), {QStringLiteral("-Z1"), apk}, {}, &names);
    qsizetype members = 0;
    for (const QByteArray& name : names.split('\n'))
        if (!name.isEmpty() && !name.startsWith("META-INF/"))
            ++members;
    qsizetype verified = 0;
    for (const QByteArray& line : out.split('\n'))
        if (line.startsWith("sm "))
            ++verified;
    if (!out.contains("jar verified.") || out.contains("unsigned entries") || verified != members)
        return QStringLiteral("%1 of %2 members verified: %3")
            .arg(verified)
            .arg(members)
            .arg(QString::fromUtf8(out));
    return {};
}

// apksigner's verdict: the schemes it verified and the signer's certificate
// digest; empty when it refuses the APK.
QString Verdict(const QString& apk) {
    QByteArray out;
    if (!Run(QStringLiteral("apksigner"),
             {QStringLiteral("verify"), QStringLiteral("--verbose"),
              QStringLiteral("--print-certs"), apk},
             {}, &out))
        return {};
    QStringList lines;
    for (const QByteArray& line : out.split('\n'))
        if (line.startsWith("Verified using v") || line.contains("certificate SHA-256 digest"))
            lines.append(QString::fromUtf8(line));
    return lines.join('\n');
}

} // namespace

bool TestApkSigner::makeKey(const QString& name, bool ec, int rsaBits) {
    const QString pem = tmp(name + ".key.pem");
    QStringList req{QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                    ec ? QStringLiteral("ec") : QStringLiteral("rsa:%1").arg(rsaBits)};
    if (ec)
        req << QStringLiteral("-pkeyopt") << QStringLiteral("ec_paramgen_curve:P-256");
    req << QStringLiteral("-nodes") << QStringLiteral("-keyout") << pem << QStringLiteral("-out")
        << tmp(name + ".x509.pem") << QStringLiteral("-days") << QStringLiteral("3650")
        << QStringLiteral("-subj") << QStringLiteral("/CN=%1").arg(name);
    return Run(QStringLiteral("openssl"), req) &&
           Run(QStringLiteral("openssl"),
               {QStringLiteral("pkcs8"), QStringLiteral("-topk8"), QStringLiteral("-nocrypt"),
                QStringLiteral("-in"), pem, QStringLiteral("-outform"), QStringLiteral("DER"),
                QStringLiteral("-out"), tmp(name + ".pk8")});
}

// An APK made by aapt (binary manifest declaring minSdk, 0 for none) with
// the files; storedFiles are then added uncompressed with zip -0.
QString TestApkSigner::makeApk(const QString& name, int minSdk,
                               const QMap<QString, QByteArray>& files,
                               const QStringList& storedFiles) {
    const QString stage = tmp(QStringLiteral("stage-") + name);
    for (auto it = files.begin(); it != files.end(); ++it)
        if (!Spill(stage + QStringLiteral("/raw/") + it.key(), it.value()))
            return {};
    QDir().mkpath(stage + QStringLiteral("/raw"));
    Spill(stage + QStringLiteral("/AndroidManifest.xml"),
          "<manifest package=\"org.corvane." + name.toUtf8() + "\"><application/></manifest>\n");
    const QString apk = tmp(name + QStringLiteral(".apk"));
    QStringList args{QStringLiteral("package"), QStringLiteral("-f")};
    if (minSdk > 0)
        args << QStringLiteral("--min-sdk-version") << QString::number(minSdk);
    args << QStringLiteral("-I") << kFrameworkRes << QStringLiteral("-M")
         << stage + QStringLiteral("/AndroidManifest.xml") << QStringLiteral("-F") << apk
         << stage + QStringLiteral("/raw");
    if (!Run(QStringLiteral("aapt"), args))
        return {};
    for (const QString& file : storedFiles) {
        if (!Spill(stage + QStringLiteral("/extra/") + file, Noise(3000, 7)) ||
            !Run(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-0"), apk, file},
                 stage + QStringLiteral("/extra")))
            return {};
    }
    return apk;
}

void TestApkSigner::initTestCase() {
    QVERIFY(m_dir.isValid());
    QVERIFY2(QFile::exists(kSignapk), "signapk is not installed");
    QVERIFY2(QFile::exists(kFrameworkRes), "android-framework-res is not installed");
    // jarsigner as the device: SHA-1 digests stand (for platforms below 18).
    QVERIFY(Spill(securityProperties(), "jdk.jar.disabledAlgorithms=MD2, MD5, RSA keySize < "
                                        "1024, DSA keySize < 1024\n"));
    QVERIFY(makeKey(QStringLiteral("signer")));
    QVERIFY(makeKey(QStringLiteral("other")));
    QVERIFY(makeKey(QStringLiteral("big"), false, 4096));
    QString error;
    QVERIFY2(m_key.load(tmp(QStringLiteral("signer.x509.pem")), tmp(QStringLiteral("signer.pk8")),
                        &error),
             qPrintable(error));

    const QMap<QString, QByteArray> plain{
        {QStringLiteral("classes.dex"), QByteArray("dex\n035\0classes", 15)},
        {QStringLiteral("assets/config.txt"), QByteArray(400, 'c')},
        {QStringLiteral("res/raw/tune.bin"), Noise(5000, 1)}};
    m_apks[QStringLiteral("plain")] = makeApk(QStringLiteral("plain"), 21, plain);
    m_apks[QStringLiteral("old platform (SHA-1)")] = makeApk(QStringLiteral("old"), 15, plain);
    m_apks[QStringLiteral("no uses-sdk")] = makeApk(QStringLiteral("nosdk"), 0, plain);
    m_apks[QStringLiteral("new platform")] = makeApk(QStringLiteral("newer"), 30, plain);
    QMap<QString, QByteArray> native = plain;
    quint32 seed = 10;
    for (const char* abi : {"armeabi-v7a", "arm64-v8a", "x86", "x86_64"})
        native[QStringLiteral("lib/%1/libcodec.so").arg(QLatin1String(abi))] = Noise(9000, seed++);
    m_apks[QStringLiteral("native libraries")] = makeApk(QStringLiteral("native"), 21, native);
    m_apks[QStringLiteral("stored members, folders, long names")] = makeApk(
        QStringLiteral("stored"), 21, plain,
        {QStringLiteral("assets/a-rather-long-folder-name-that-makes-manifest-lines-wrap-over/"
                        "and-again-over-the-seventy-byte-limit/file.bin"),
         QStringLiteral("assets/z.bin")});
    for (const QString& apk : std::as_const(m_apks))
        QVERIFY(!apk.isEmpty());

    // Signed before with another key: v1, v2 and v3 by signapk; v2 only.
    const QString other = tmp(QStringLiteral("other"));
    QVERIFY(Run(QStringLiteral("java"),
                {QStringLiteral("-jar"), kSignapk, other + QStringLiteral(".x509.pem"),
                 other + QStringLiteral(".pk8"), m_apks[QStringLiteral("plain")],
                 tmp(QStringLiteral("presigned.apk"))}));
    m_apks[QStringLiteral("signed before (v1, v2, v3)")] = tmp(QStringLiteral("presigned.apk"));
    QVERIFY(QFile::copy(m_apks[QStringLiteral("plain")], tmp(QStringLiteral("v2only.apk"))));
    QVERIFY(Run(QStringLiteral("apksigner"),
                {QStringLiteral("sign"), QStringLiteral("--key"), other + QStringLiteral(".pk8"),
                 QStringLiteral("--cert"), other + QStringLiteral(".x509.pem"),
                 QStringLiteral("--v1-signing-enabled"), QStringLiteral("false"),
                 QStringLiteral("--v3-signing-enabled"), QStringLiteral("false"),
                 tmp(QStringLiteral("v2only.apk"))}));
    const QByteArray v2Only = Slurp(tmp(QStringLiteral("v2only.apk")));
    QVERIFY(v2Only.contains("APK Sig Block 42") && !v2Only.contains("META-INF/"));
    m_apks[QStringLiteral("signed before (v2 only)")] = tmp(QStringLiteral("v2only.apk"));
    m_apks[QStringLiteral("framework-res.apk")] = kFrameworkRes;

    // More data than the signer reads and deflates ahead of its writing at
    // once, and members too large to take ahead at all, between others:
    // compressed ones, and noise that aapt stores.
    QMap<QString, QByteArray> many = plain;
    for (int i = 0; i < 26; ++i) {
        many[QStringLiteral("assets/part%1.bin").arg(i, 2, 10, QLatin1Char('0'))] =
            HalfNoise((1 << 20) + i * 1000, 100 + static_cast<quint32>(i));
        many[QStringLiteral("assets/noise%1.bin").arg(i, 2, 10, QLatin1Char('0'))] =
            Noise(300000 + i * 1000, 200 + static_cast<quint32>(i));
    }
    many[QStringLiteral("assets/part10-large.bin")] = HalfNoise(9 << 20, 99);
    many[QStringLiteral("assets/noise10-large.bin")] = Noise(9 << 20, 98);
    m_apks[QStringLiteral("many compressed members, one large")] =
        makeApk(QStringLiteral("many"), 21, many);
    QVERIFY(!m_apks[QStringLiteral("many compressed members, one large")].isEmpty());

    // A manifest from another tool: its main attributes stay (in name order),
    // its per-member attributes go.
    const QString withManifest = tmp(QStringLiteral("with-manifest.apk"));
    QVERIFY(QFile::copy(m_apks[QStringLiteral("plain")], withManifest));
    QVERIFY(Spill(tmp(QStringLiteral("mf/META-INF/MANIFEST.MF")),
                  "Manifest-Version: 1.0\r\nCreated-By: 11.0 (Gradle)\r\nBuilt-By: a build "
                  "machine whose name is long enough to need a continuation line of its\r\n "
                  "own\r\n\r\nName: classes.dex\r\nX-Custom: yes\r\n\r\n"));
    QVERIFY(Run(QStringLiteral("zip"),
                {QStringLiteral("-q"), withManifest, QStringLiteral("META-INF/MANIFEST.MF")},
                tmp(QStringLiteral("mf"))));
    m_apks[QStringLiteral("earlier manifest")] = withManifest;

    // Names whose UTF-8 byte order is not signapk's UTF-16 order: a
    // character beyond the BMP (a surrogate pair in UTF-16) against one just
    // below its end, and names that differ first in an ASCII byte after
    // such characters.
    const QString unicode = tmp(QStringLiteral("unicode-names.apk"));
    QVERIFY(QFile::copy(m_apks[QStringLiteral("plain")], unicode));
    const QStringList unicodeNames{
        QStringLiteral("assets/\uFF21.bin"), QStringLiteral("assets/\U0001F600.bin"),
        QStringLiteral("assets/\u00e9a.bin"), QStringLiteral("assets/\u00e9b.bin"),
        QStringLiteral("assets/z\u00e9.bin")};
    for (const QString& name : unicodeNames)
        QVERIFY(Spill(tmp(QStringLiteral("un/") + name), QByteArray(2000, 'u')));
    QVERIFY(Run(QStringLiteral("zip"), QStringList{QStringLiteral("-q"), unicode} + unicodeNames,
                tmp(QStringLiteral("un"))));
    m_apks[QStringLiteral("names in another UTF-16 order")] = unicode;

    // Deflated by another deflater than zlib's: zip cuts random bytes into
    // stored blocks of its own size, which signapk deflates again.
    const QString otherDeflater = tmp(QStringLiteral("other-deflater.apk"));
    QVERIFY(QFile::copy(m_apks[QStringLiteral("plain")], otherDeflater));
    QVERIFY(Spill(tmp(QStringLiteral("od/assets/noise.bin")), Noise(100000, 77)));
    QVERIFY(Run(QStringLiteral("zip"),
                {QStringLiteral("-q"), otherDeflater, QStringLiteral("assets/noise.bin")},
                tmp(QStringLiteral("od"))));
    m_apks[QStringLiteral("deflated by zip")] = otherDeflater;
}

void TestApkSigner::verifiedWithSignapksContents_data() {
    QTest::addColumn<QString>("apk");
    QTest::addColumn<QString>("keyName");
    for (auto it = m_apks.cbegin(); it != m_apks.cend(); ++it)
        QTest::newRow(qPrintable(it.key())) << it.value() << QStringLiteral("signer");
    // Above 3072 bits the v2 and v3 signatures use SHA-512; SHA-1 for v1
    // below platform 18.
    QTest::newRow("4096-bit key") << m_apks[QStringLiteral("native libraries")]
                                  << QStringLiteral("big");
    QTest::newRow("4096-bit key, old platform")
        << m_apks[QStringLiteral("old platform (SHA-1)")] << QStringLiteral("big");
}

void TestApkSigner::verifiedWithSignapksContents() {
    QFETCH(QString, apk);
    QFETCH(QString, keyName);
    const QString reference = tmp(QStringLiteral("out-reference.apk"));
    const QString native = tmp(QStringLiteral("out-native.apk"));
    QFile::remove(reference);
    QFile::remove(native);
    const QString signer = tmp(keyName);
    QVERIFY(Run(QStringLiteral("java"),
                {QStringLiteral("-jar"), kSignapk, signer + QStringLiteral(".x509.pem"),
                 signer + QStringLiteral(".pk8"), apk, reference}));
    SigningKey key;
    QString error;
    QVERIFY2(
        key.load(signer + QStringLiteral(".x509.pem"), signer + QStringLiteral(".pk8"), &error),
        qPrintable(error));
    QVERIFY2(SignApk(apk, native, key, &error), qPrintable(error));

    // The schemes signapk chooses for the APK's platform, each verified.
    const QString verdict = Verdict(native);
    QVERIFY(verdict.contains(QStringLiteral("v3 scheme (APK Signature Scheme v3): true")));
    QCOMPARE(verdict, Verdict(reference));
    const QString refusal = JarsignerRefusal(native, securityProperties());
    QVERIFY2(refusal.isEmpty(), qPrintable(refusal));

    // The same members in the same order with the same contents, the v1
    // signature's files included (they sign the contents only).
    const Contents contents = ContentsOf(native);
    const Contents expectedContents = ContentsOf(reference);
    QVERIFY(!expectedContents.sizes.isEmpty());
    QCOMPARE(contents.names, expectedContents.names);
    QCOMPARE(contents.sizes, expectedContents.sizes);
    QVERIFY(contents.data == expectedContents.data);

    // Stored members aligned; each member stored or compressed as in the
    // input, a compressed one with the input's very bytes.
    const QByteArray actual = Slurp(native);
    const QString misaligned = Misaligned(actual);
    QVERIFY2(misaligned.isEmpty(), qPrintable(misaligned));
    const QMap<QByteArray, RawMember> input = RawMembers(Slurp(apk));
    const QMap<QByteArray, RawMember> output = RawMembers(actual);
    for (auto it = input.cbegin(); it != input.cend(); ++it) {
        if (it.key().startsWith("META-INF/") || it.key().endsWith('/'))
            continue;
        QVERIFY2(output.contains(it.key()), it.key().constData());
        QCOMPARE(output[it.key()].method, it->method);
        QVERIFY2(output[it.key()].data == it->data, it.key().constData());
    }
}

// signapk counts a non-ASCII name by its characters, not its bytes, and puts
// the libraries after such a member off their page; the library must stay
// on its page so that it loads in place.
void TestApkSigner::alignsLibrariesAfterNonAsciiNames() {
    const QString apk =
        makeApk(QStringLiteral("nonascii"), 21,
                {{QStringLiteral("classes.dex"), QByteArray("dex\n035\0", 8)},
                 {QStringLiteral("lib/arm64-v8a/libx.so"), Noise(6000, 3)}},
                {QStringLiteral("assets/caf\u00e9-cr\u00e8me-br\u00fbl\u00e9e.bin")});
    QVERIFY(!apk.isEmpty());
    const QString native = tmp(QStringLiteral("nonascii-signed.apk"));
    QString error;
    QVERIFY2(SignApk(apk, native, m_key, &error), qPrintable(error));
    QVERIFY(Verdict(native).contains(QStringLiteral("v3 scheme (APK Signature Scheme v3): true")));
    const auto offsets = StoredDataOffsets(Slurp(native));
    QVERIFY(offsets.contains("lib/arm64-v8a/libx.so"));
    QCOMPARE(offsets.value("lib/arm64-v8a/libx.so") % 4096, 0);
    for (auto it = offsets.cbegin(); it != offsets.cend(); ++it)
        QVERIFY2(it.value() % 4 == 0, it.key().constData());
}

void TestApkSigner::ecKeySignsVerifiably() {
    QVERIFY(makeKey(QStringLiteral("ec"), true));
    SigningKey key;
    QString error;
    // PEM PKCS#8 this time.
    QVERIFY(Run(QStringLiteral("openssl"),
                {QStringLiteral("pkcs8"), QStringLiteral("-topk8"), QStringLiteral("-nocrypt"),
                 QStringLiteral("-in"), tmp(QStringLiteral("ec.key.pem")), QStringLiteral("-out"),
                 tmp(QStringLiteral("ec.p8.pem"))}));
    QVERIFY2(key.load(tmp(QStringLiteral("ec.x509.pem")), tmp(QStringLiteral("ec.p8.pem")), &error),
             qPrintable(error));
    const QString native = tmp(QStringLiteral("ec-signed.apk"));
    QVERIFY2(SignApk(m_apks[QStringLiteral("plain")], native, key, &error), qPrintable(error));
    const QString verdict = Verdict(native);
    QVERIFY2(verdict.count(QStringLiteral(": true")) == 3, qPrintable(verdict));

    // ECDSA signatures differ from run to run; the v1 files they sign match
    // signapk's, and so does what the v2 and v3 signers sign beside the
    // digests (certificates, attributes).
    const QString reference = tmp(QStringLiteral("ec-reference.apk"));
    QVERIFY(Run(QStringLiteral("java"),
                {QStringLiteral("-jar"), kSignapk, tmp(QStringLiteral("ec.x509.pem")),
                 tmp(QStringLiteral("ec.pk8")), m_apks[QStringLiteral("plain")], reference}));
    QCOMPARE(verdict, Verdict(reference));
    for (const QString& name :
         {QStringLiteral("META-INF/MANIFEST.MF"), QStringLiteral("META-INF/CERT.SF")})
        QCOMPARE(Member(native, name), Member(reference, name));
    // The signer's algorithm: EC public key with NULL parameters.
    const QByteArray ecAlgorithm = QByteArray::fromHex("300b06072a8648ce3d02010500");
    QVERIFY(Member(reference, QStringLiteral("META-INF/CERT.EC")).contains(ecAlgorithm));
    QVERIFY(Member(native, QStringLiteral("META-INF/CERT.EC")).contains(ecAlgorithm));
    const QByteArray expected = Slurp(reference);
    const QByteArray actual = Slurp(native);
    for (quint32 id : {0x7109871au, 0xf05368c0u}) {
        const QByteArray mine = SchemeSignedData(actual, id);
        const QByteArray theirs = SchemeSignedData(expected, id);
        QVERIFY(mine.size() > 12);
        QCOMPARE(mine.left(12), theirs.left(12)); // the digest's algorithm and size
        QCOMPARE(mine.mid(4 + Le(mine, 0, 4)), theirs.mid(4 + Le(theirs, 0, 4)));
    }
    const QString misaligned = Misaligned(actual);
    QVERIFY2(misaligned.isEmpty(), qPrintable(misaligned));
    const QString refusal = JarsignerRefusal(native, securityProperties());
    QVERIFY2(refusal.isEmpty(), qPrintable(refusal));
}

void TestApkSigner::minSdkVersionFromBinaryManifest_data() {
    QTest::addColumn<int>("declared");
    QTest::addColumn<int>("expected");
    QTest::newRow("none") << 0 << 1;
    QTest::newRow("17") << 17 << 17;
    QTest::newRow("29") << 29 << 29;
}

void TestApkSigner::minSdkVersionFromBinaryManifest() {
    QFETCH(int, declared);
    QFETCH(int, expected);
    const QString apk = makeApk(QStringLiteral("sdk%1").arg(declared), declared,
                                {{QStringLiteral("classes.dex"), QByteArray("dex")}});
    QVERIFY(!apk.isEmpty());
    QByteArray manifest;
    QVERIFY(Run(QStringLiteral("unzip"),
                {QStringLiteral("-p"), apk, QStringLiteral("AndroidManifest.xml")}, {}, &manifest));
    int minSdk = -1;
    QString error;
    QVERIFY2(ApkMinSdkVersion(manifest, &minSdk, &error), qPrintable(error));
    QCOMPARE(minSdk, expected);
    // Cut anywhere, the document is refused or read, never overrun.
    for (qsizetype cut = 0; cut < manifest.size(); cut += 7)
        ApkMinSdkVersion(manifest.left(cut), &minSdk, &error);
}

// The signer reads the platform as the device does: a codename is a preview,
// newer than every release (SHA-256 digests); a reference is refused.
void TestApkSigner::minSdkCodenameIsAPlatformInDevelopment_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected"); // -1: refused
    QTest::newRow("codename") << 0x03 << QStringLiteral("Tiramisu") << 10000;
    QTest::newRow("early codename") << 0x03 << QStringLiteral("Eclair") << 10000;
    QTest::newRow("digits") << 0x03 << QStringLiteral("16") << 16;
    QTest::newRow("decimal") << 0x10 << QString() << 16;
    QTest::newRow("reference") << 0x01 << QString() << -1;
}

void TestApkSigner::minSdkCodenameIsAPlatformInDevelopment() {
    QFETCH(int, type);
    QFETCH(QString, text);
    QFETCH(int, expected);
    BinaryXmlBuilder xml;
    const quint32 manifest = xml.string(QStringLiteral("manifest"));
    const quint32 usesSdk = xml.string(QStringLiteral("uses-sdk"));
    const quint32 minSdk = xml.string(QStringLiteral("minSdkVersion"));
    const quint32 value = type == 0x03 ? xml.string(text) : type == 0x10 ? 16 : 0x7f010000;
    xml.start(manifest);
    xml.start(usesSdk, {{minSdk, quint8(type), value}});
    xml.end(usesSdk);
    xml.end(manifest);
    int level = -1;
    QString error;
    QCOMPARE(ApkMinSdkVersion(xml.build(), &level, &error), expected >= 0);
    if (expected >= 0)
        QCOMPARE(level, expected);
    else
        QVERIFY2(error.contains(QStringLiteral("unexpected value type")), qPrintable(error));
}

void TestApkSigner::refusesBadInputLeavingOutputAlone_data() {
    QTest::addColumn<QString>("apk");
    QTest::addColumn<QString>("cause");

    const QString notZip = tmp(QStringLiteral("not-a-zip.apk"));
    Spill(notZip, QByteArray("this is not an archive at all, only text\n").repeated(4));
    QTest::newRow("not a ZIP") << notZip << QStringLiteral("not a ZIP archive: ");

    const QString noManifest = tmp(QStringLiteral("no-manifest.apk"));
    Spill(tmp(QStringLiteral("nm/classes.dex")), QByteArray("dex"));
    Run(QStringLiteral("zip"), {QStringLiteral("-q"), noManifest, QStringLiteral("classes.dex")},
        tmp(QStringLiteral("nm")));
    QTest::newRow("no manifest") << noManifest << QStringLiteral("AndroidManifest.xml is missing");

    // 7-Zip writes the member with bzip2 (method 12), which no device reads.
    const QString bzip2 = tmp(QStringLiteral("bzip2.apk"));
    QFile::copy(m_apks[QStringLiteral("plain")], bzip2);
    Spill(tmp(QStringLiteral("bz/assets/big.txt")),
          QByteArray("compressible text\n").repeated(500));
    Run(QStringLiteral("7z"),
        {QStringLiteral("a"), QStringLiteral("-tzip"), QStringLiteral("-mm=BZip2"), bzip2,
         QStringLiteral("assets/big.txt")},
        tmp(QStringLiteral("bz")));
    QTest::newRow("bzip2 member")
        << bzip2 << QStringLiteral("member assets/big.txt: unsupported compression method 12");

    // A deflated member whose bytes do not match its CRC-32.
    const QString corrupt = tmp(QStringLiteral("corrupt.apk"));
    QByteArray bytes = Slurp(m_apks[QStringLiteral("plain")]);
    const qsizetype local = bytes.indexOf("assets/config.txt") - 30;
    QVERIFY(local >= 0 && Le(bytes, local, 4) == 0x04034b50 && Le(bytes, local + 8, 2) == 8);
    const qsizetype data = local + 30 + Le(bytes, local + 26, 2) + Le(bytes, local + 28, 2);
    bytes[data + 2] = static_cast<char>(bytes[data + 2] ^ 0x55);
    Spill(corrupt, bytes);
    QTest::newRow("corrupt member") << corrupt << QStringLiteral("member assets/config.txt: ");

    // A deflated member whose CRC-32 or size, in both headers alike, is not
    // that of its data: its data is copied as it is, but its contents are
    // still checked.
    const QByteArray plainBytes = Slurp(m_apks[QStringLiteral("plain")]);
    const qsizetype central = plainBytes.lastIndexOf("assets/config.txt") - 46;
    QVERIFY(central > local && Le(plainBytes, central, 4) == 0x02014b50);
    for (const auto& [field, row] : {QPair<int, const char*>{0, "deflated member, CRC-32 wrong"},
                                     QPair<int, const char*>{8, "deflated member, size wrong"}}) {
        bytes = plainBytes;
        const quint32 value = Le(bytes, central + 16 + field, 4) ^ 0x10;
        for (int i = 0; i < 4; ++i) {
            bytes[central + 16 + field + i] = static_cast<char>(value >> (8 * i));
            bytes[local + 14 + field + i] = static_cast<char>(value >> (8 * i));
        }
        const QString path = tmp(QStringLiteral("wrong-%1.apk").arg(field));
        Spill(path, bytes);
        QTest::newRow(row) << path << QStringLiteral("member assets/config.txt: ");
    }

    // The same among many members deflated ahead of it and after it: the
    // first damaged one in the output's order is named.
    const QString corruptAmongMany = tmp(QStringLiteral("corrupt-among-many.apk"));
    bytes = Slurp(m_apks[QStringLiteral("many compressed members, one large")]);
    for (const char* name : {"assets/part03.bin", "assets/part20.bin"}) {
        const qsizetype header = bytes.indexOf(name) - 30;
        QVERIFY(header >= 0 && Le(bytes, header, 4) == 0x04034b50 && Le(bytes, header + 8, 2) == 8);
        const qsizetype at = header + 30 + Le(bytes, header + 26, 2) + Le(bytes, header + 28, 2);
        bytes[at + 1000] = static_cast<char>(bytes[at + 1000] ^ 0x55);
    }
    Spill(corruptAmongMany, bytes);
    QTest::newRow("corrupt member among many")
        << corruptAmongMany << QStringLiteral("member assets/part03.bin: ");

    QTest::newRow("member twice") << rawApk(QStringLiteral("twice.apk"),
                                            {{"classes.dex", "dex"}, {"classes.dex", "dex"}})
                                  << QStringLiteral("member classes.dex is in the archive twice");
    QTest::newRow("garbage earlier manifest")
        << rawApk(QStringLiteral("garbage-mf.apk"), {{"META-INF/MANIFEST.MF", "garbage\r\n"}})
        << QStringLiteral("META-INF/MANIFEST.MF: line 1 of the main section is not an attribute");
    // A stored member whose local header gives another CRC-32 than its
    // central record.
    const QString localCrc = rawApk(QStringLiteral("local-crc.apk"), {{"assets/a.txt", "text"}});
    bytes = Slurp(localCrc);
    const qsizetype header = bytes.indexOf("assets/a.txt") - 30;
    QVERIFY(header >= 0 && Le(bytes, header, 4) == 0x04034b50);
    bytes[header + 14] = static_cast<char>(bytes[header + 14] ^ 0x01);
    Spill(localCrc, bytes);
    QTest::newRow("local CRC-32 differs") << localCrc << QStringLiteral("member assets/a.txt: ");
}

void TestApkSigner::refusesBadInputLeavingOutputAlone() {
    QFETCH(QString, apk);
    QFETCH(QString, cause);
    QString error;
    const QString absent = tmp(QStringLiteral("absent-output.apk"));
    QVERIFY(!SignApk(apk, absent, m_key, &error));
    QVERIFY2(error.startsWith(cause), qPrintable(error));
    QVERIFY(!QFile::exists(absent));
    // The check alone refuses it with the same cause.
    QString checked;
    QVERIFY(!CheckSignable(apk, &checked));
    QCOMPARE(checked, error);

    const QString existing = tmp(QStringLiteral("existing-output.apk"));
    Spill(existing, "precious");
    QVERIFY(!SignApk(apk, existing, m_key, &error));
    QCOMPARE(Slurp(existing), QByteArray("precious"));
    QCOMPARE(QDir(m_dir.path())
                 .entryList({QStringLiteral(".*corvane-part")}, QDir::Files | QDir::Hidden),
             QStringList());
}

void TestApkSigner::refusesBadKeys_data() {
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("cause");
    const QString signer = tmp(QStringLiteral("signer.x509.pem"));
    Spill(tmp(QStringLiteral("garbage.pk8")), "-----BEGIN PRIVATE KEY-----\nnonsense\n");
    QTest::newRow("key of another certificate")
        << signer << tmp(QStringLiteral("other.pk8"))
        << QStringLiteral("the private key does not belong to the certificate");
    QTest::newRow("unreadable key") << signer << tmp(QStringLiteral("garbage.pk8"))
                                    << QStringLiteral("is not an unencrypted PKCS#8 private key");
    QTest::newRow("missing key") << signer << tmp(QStringLiteral("none.pk8"))
                                 << QStringLiteral("cannot read ");
    QTest::newRow("key as certificate")
        << tmp(QStringLiteral("signer.pk8")) << tmp(QStringLiteral("signer.pk8"))
        << QStringLiteral("is not an X.509 certificate");
}

void TestApkSigner::refusesBadKeys() {
    QFETCH(QString, certificate);
    QFETCH(QString, key);
    QFETCH(QString, cause);
    SigningKey signingKey;
    QString error;
    QVERIFY(!signingKey.load(certificate, key, &error));
    QVERIFY2(error.contains(cause), qPrintable(error));
    QVERIFY(!signingKey.isLoaded());
    QVERIFY(!SignApk(m_apks[QStringLiteral("plain")], tmp(QStringLiteral("x.apk")), signingKey,
                     &error));
    QVERIFY(!QFile::exists(tmp(QStringLiteral("x.apk"))));
}

// The plain APK's manifest and code, stored, with the extra members after
// them, as ordinary writers would not make them.
QString TestApkSigner::rawApk(const QString& file, const QList<RawZipEntry>& extra) {
    const QString plain = m_apks[QStringLiteral("plain")];
    QList<RawZipEntry> entries{
        {"AndroidManifest.xml", Member(plain, QStringLiteral("AndroidManifest.xml")), 0},
        {"classes.dex", Member(plain, QStringLiteral("classes.dex")), 0}};
    entries += extra;
    const QString path = tmp(file);
    return Spill(path, BuildRawZip(entries)) ? path : QString();
}

// A name goes into META-INF/MANIFEST.MF on a "Name:" line: one holding a line
// break would end it and could forge a section; it is refused before anything
// is written, by the check and by the signing. Any other name is signed so
// that apksigner verifies it.
void TestApkSigner::signsOnlyNamesTheManifestCanCarry_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("line feed") << QByteArray("assets/a\nb.txt") << false;
    QTest::newRow("carriage return") << QByteArray("assets/a\rb.txt") << false;
    QTest::newRow("forged section") << QByteArray("x\r\nName: classes.dex") << false;
    QTest::newRow("line feed at the end") << QByteArray("assets/a.txt\n") << false;
    QTest::newRow("blank") << QByteArray("assets/a b.txt") << true;
    QTest::newRow("attribute-like") << QByteArray("Name: x.txt") << true;
    QTest::newRow("tab") << QByteArray("assets/a\tb.txt") << true;
    QTest::newRow("longer than a manifest line")
        << (QByteArray("assets/") + QByteArray(120, 'n') + ".txt") << true;
}

void TestApkSigner::signsOnlyNamesTheManifestCanCarry() {
    QFETCH(QByteArray, name);
    QFETCH(bool, accepted);
    const QString apk = rawApk(QStringLiteral("name.apk"), {{name, "member data", 0}});
    QVERIFY(!apk.isEmpty());
    const QString out = tmp(QStringLiteral("name-signed.apk"));
    QFile::remove(out);
    QString checked, error;
    QCOMPARE(CheckSignable(apk, &checked), accepted);
    QCOMPARE(SignApk(apk, out, m_key, &error), accepted);
    if (!accepted) {
        QVERIFY2(error.startsWith(QStringLiteral("member ") + PrintableZipName(name)),
                 qPrintable(error));
        QCOMPARE(checked, error);
        QVERIFY(!QFile::exists(out));
        return;
    }
    const QString verdict = Verdict(out);
    QVERIFY2(verdict.count(QStringLiteral(": true")) == 3, qPrintable(verdict));
}

QTEST_GUILESS_MAIN(TestApkSigner)
#include "tst_ApkSigner.moc"
