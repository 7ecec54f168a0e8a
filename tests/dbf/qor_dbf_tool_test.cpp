/*
 * Runs the qor_dbf program as a child process and compares its output, messages and exit codes
 * with what DbfReader and DbfWriter give in this process for the same data. The dump and fields
 * tests put a DBF file into a temporary folder and point the tool at it; the write tests send JSON
 * lines to its standard input and read the finished file back. Most expected bytes are computed by
 * the reader and writer classes, so a change in those classes moves both sides of a comparison. A
 * parameterized suite covers failed writes, which may neither create a file nor touch an old one.
 */
#include "dbf/dbf_reader.h"
#include "dbf/dbf_writer.h"
#include "dbf_test_util.h"
#include "support/paths.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace qor;

namespace {

struct ToolRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the tool to its end and returns the exit code with both output channels kept apart. The
// checks here are EXPECTs, so after a timeout or a crash the caller still gets a ToolRun and goes
// on to its own checks.
ToolRun runTool(const QStringList& args, const QByteArray& input = {}) {
    QProcess p;
    p.start(qortest::binPath(QStringLiteral("qor_dbf")), args);
    p.write(input);
    // Gives the tool end of file on standard input; without it a command that reads rows to the
    // end would wait until the timeout.
    p.closeWriteChannel();
    // While it waits, QProcess also sends the buffered input and collects the output, so large
    // data in either direction does not block the child.
    EXPECT_TRUE(p.waitForFinished(60000)) << "qor_dbf did not finish";
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    return ToolRun{p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
}

// gtest makes a new fixture object for each test, so each test has its own folder, which is
// removed with the object.
class QorDbfTool : public ::testing::Test {
protected:
    QString path(const char* name) const { return dir.path() + QLatin1Char('/') + QLatin1String(name); }
    // A failed ASSERT here leaves only this helper; the calling test goes on. The bytes are
    // flushed when f goes out of scope, so the tool can read the file as soon as this returns.
    void writeFile(const QString& p, const QByteArray& bytes) const {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QByteArray readFile(const QString& p) const { return qortest::fileBytes(p); }

    QTemporaryDir dir;
};

// The expected standard output of dump: each row in compact JSON with a newline after it, the last
// row included. The write tests use the same text as input.
QByteArray jsonLines(const std::vector<Json>& rows) {
    QByteArray out;
    for (const Json& r : rows) {
        out += QByteArray::fromStdString(r.dump()) + '\n';
    }
    return out;
}

// The dump prints exactly what the reader returns, one row per line.
TEST_F(QorDbfTool, DumpPrintsTheReaderRows) {
    const dbftest::RawDbf raw{
        .fields = {{"Naziv", 'C', 6},
                   {"KOL", 'N', 6, 0},
                   {"CENA", 'N', 22, 2},
                   {"D", 'D', 8},
                   {"L", 'L', 1},
                   {"ID", 'I', 4},
                   {"naziv", 'C', 2},
                   {"X", 'F', 5, 1}},
        .records = {std::string(" \"a\\\x01\x8A\xB3") + "    12" + "        1e+20         " + "20250115" +
                        "T" + std::string("\xFF\xFF\xFF\x7F", 4) + "zz" + "   -0",
                    std::string("*") + std::string(59, 'x'),
                    std::string(" ") + std::string("\0\t\r\n\x1F ", 6) + "   abc" + "  -0.5                " +
                        "2025-1-1" + "?" + std::string("\0\0\0\x80", 4) + "  " + "     "}};
    const QByteArray file = raw.build();
    writeFile(path("A.DBF"), file);

    const ToolRun run = runTool({"dump", path("A.DBF")});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.out, jsonLines(DbfReader::decode(file).rows));
    // Three records go in and two lines come out: the one flagged '*', the DBF mark of a deleted
    // record, gives no row.
    EXPECT_EQ(run.out.count('\n'), 2);
}

TEST_F(QorDbfTool, DumpStreamsManyRecordsAndFieldsDescribeThem) {
    std::vector<Json> rows;
    for (int i = 0; i < 40000; ++i) {
        // The amounts are quarters, exact both in binary and with two decimals: the last is 39999
        // * 0.25 = 9999.75. A record takes 1 + 10 + 12 + 1 = 24 bytes, so the records come to
        // 960000 bytes.
        rows.push_back(Json{{"sifra", "Š" + std::to_string(i)}, {"iznos", i * 0.25}, {"akt", i % 3 == 0}});
    }
    const QByteArray file =
        DbfWriter({{"SIFRA", "C", 10, 0}, {"IZNOS", "N", 12, 2}, {"AKT", "L", 1, 0}}).encode(rows);
    writeFile(path("BIG.DBF"), file);
    const ToolRun dump = runTool({"dump", path("BIG.DBF")});
    EXPECT_EQ(dump.exitCode, 0) << dump.err.toStdString();
    EXPECT_EQ(dump.out, jsonLines(DbfReader::decode(file).rows));

    const ToolRun fields = runTool({"fields", path("BIG.DBF")});
    EXPECT_EQ(fields.exitCode, 0);
    EXPECT_EQ(fields.out, "{\"name\":\"SIFRA\",\"type\":\"C\",\"length\":10,\"decimals\":0}\n"
                          "{\"name\":\"IZNOS\",\"type\":\"N\",\"length\":12,\"decimals\":2}\n"
                          "{\"name\":\"AKT\",\"type\":\"L\",\"length\":1,\"decimals\":0}\n");
}

TEST_F(QorDbfTool, RefusedFilePrintsOnlyTheReaderMessage) {
    // The header counts one record more than the file holds: the fault
    // lies at the end of the file, and no row of it is printed.
    std::vector<std::string> records(5000, " abc");
    // The header promises 5001 records of 4 bytes, 20004 in total, while 20000 follow. The end
    // mark is left out so that no byte comes after the last whole record.
    const dbftest::RawDbf raw{
        .fields = {{"A", 'C', 3}}, .records = records, .recordCount = 5001, .endMark = false};
    writeFile(path("CUT.DBF"), raw.build());
    // fields must refuse the file too, although the field descriptors it prints are intact.
    for (const char* command : {"dump", "fields"}) {
        const ToolRun run = runTool({command, path("CUT.DBF")});
        EXPECT_EQ(run.exitCode, 1) << command;
        EXPECT_TRUE(run.out.isEmpty()) << command;
        EXPECT_EQ(run.err, "DBF fajl je skraćen (zapisa u zaglavlju: 5001, celih u fajlu: 5000).\n")
            << command;
    }
    // A missing file gives the same exit code as a cut one, and again nothing on standard output.
    const ToolRun missing = runTool({"dump", path("NONE.DBF")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.out.isEmpty());
    EXPECT_EQ(missing.err, ("Ne postoji DBF fajl: " + path("NONE.DBF") + "\n").toUtf8());
}

TEST_F(QorDbfTool, WriteMakesTheWriterFile) {
    const QList<DbfField> fields{{"NAZIV", "C", 8, 0}, {"IZNOS", "N", 10, 2}, {"DATUM", "D", 8, 0},
                                 {"AKT", "l", 1, 0},   {"ID", "I", 4, 0},     {"BEZ", "N", 3, 0}};
    std::vector<Json> rows;
    for (int i = 0; i < 30000; ++i) {
        // From i = 100 on the text has nine or more characters for the 8 bytes of NAZIV, and the
        // run must still succeed. The key "extra" matches no field, and BEZ gets no value in these
        // rows.
        rows.push_back(Json{{"Naziv", "Čačak " + std::to_string(i)},
                            {"iznos", std::to_string(i) + ",5"},
                            {"datum", "2025-01-15"},
                            {"akt", i % 2 ? "da" : "ne"},
                            {"id", -i},
                            {"extra", {1, 2}}});
    }
    // A row without keys still has to make a record.
    rows.push_back(Json::object());
    QByteArray input = jsonLines(rows);
    // Blank lines, with CRLF or spaces, must not become records; one extra record would break the
    // size check below.
    input.insert(0, "\r\n  \n");
    const ToolRun run =
        runTool({"write", "--fields", "NAZIV:C:8:0, IZNOS:N:10:2,DATUM:D:8,AKT:l:1,ID:I:9,BEZ:N:3", "--out",
                 path("OUT.DBF")},
                input);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    QByteArray written = readFile(path("OUT.DBF"));
    QByteArray expected = DbfWriter(fields).encode(rows);
    // The header date is the day the file was written.
    ASSERT_EQ(written.size(), expected.size());
    // Bytes 1 to 3 hold the date. The same replacement on both sides takes it out of the
    // comparison, so a run across midnight does not fail.
    written.replace(1, 3, "\0\0\0");
    expected.replace(1, 3, "\0\0\0");
    EXPECT_EQ(written, expected);
}

// The tool reads plain rows with a fast reader of its own and leaves the
// rest to the JSON parser; either way each row must give the bytes the
// writer makes from the parsed row.
TEST_F(QorDbfTool, WriteTreatsEveryRowAsTheParserReadsIt) {
    const QList<DbfField> fields{{"T", "C", 12, 0}, {"N", "N", 12, 3}, {"K", "N", 5, 0}, {"F", "F", 8, 1},
                                 {"D", "D", 8, 0},  {"L", "L", 1, 0},  {"I", "I", 4, 0}};
    // Each line aims at a spot where a hand-written reader may part from the parser: escapes and
    // surrogate pairs, keys that repeat or differ in case, nested values, numbers at the edge of
    // 64 bits. 0.49999999999999994 is the largest double below 0.5, so rounding by adding 0.5
    // would turn it into 1. 12345678.123456 cut to three decimals takes exactly the 12 places of
    // N.
    const std::vector<std::string> lines{
        R"({"t":"plain","n":1.5,"k":7,"f":-2.25,"d":"2025-01-15","l":true,"i":-1})",
        R"(  { "T" : "Čačak Łódź" , "N" : "1234,5" , "K" : "2.5" }  )",
        R"({"t":"a\"b\\c\/d\te","n":0.1000000000000000055511151231257827,"k":-0})",
        R"({"t":"\u010cA\ud83d\ude00","n":1e3,"k":1E-2,"f":1234.5,"i":12345678901234567890})",
        R"({"t":1.0,"n":12345678.123456,"k":null,"f":true,"d":20250115.0,"l":"da","i":"12,9"})",
        R"({"t":"first","T":"second","t":"third","n":1})",
        R"({"T":"upper","t":"lower","n":2})",
        R"({"t":[1,"x"],"n":{"a":1},"k":1234,"f":0.05,"i":4294967297})",
        R"({"t":"x","n":-0.0005,"k":99999,"f":"n/a","l":"ſ"})",
        R"({"tt":"no such field","ŠIF":"key outside ASCII","t":"é"})",
        R"({"t":18446744073709551615,"n":-1.5,"i":-9223372036854775808})",
        R"({"t":"y","n":1.23e-5,"k":0.49999999999999994,"f":-0.0})",
        R"({})",
    };
    QByteArray input;
    std::vector<Json> rows;
    for (const std::string& line : lines) {
        input += QByteArray::fromStdString(line) + "\n";
        // The reference row is parsed here from the very line the tool receives, so both sides
        // start from the same text.
        rows.push_back(Json::parse(line));
    }
    const ToolRun run = runTool(
        {"write", "--fields", "T:C:12,N:N:12:3,K:N:5,F:F:8:1,D:D:8,L:L:1,I:I:4", "--out", path("ROWS.DBF")},
        input);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    QByteArray written = readFile(path("ROWS.DBF"));
    QByteArray expected = DbfWriter(fields).encode(rows);
    ASSERT_EQ(written.size(), expected.size());
    written.replace(1, 3, "\0\0\0");
    expected.replace(1, 3, "\0\0\0");
    const int headerLength = 32 * 7 + 33;
    // 1 + 12 + 12 + 5 + 8 + 8 + 1 + 4 = 51 bytes, the 1 being the flag byte. Must follow the field
    // list above.
    const int recordLength = 1 + 12 + 12 + 5 + 8 + 8 + 1 + 4;
    EXPECT_EQ(written.left(headerLength), expected.left(headerLength));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int at = headerLength + int(i) * recordLength;
        // Compared piece by piece so that a mismatch prints a JSON line instead of two whole
        // files.
        EXPECT_EQ(written.mid(at, recordLength), expected.mid(at, recordLength)) << lines[i];
    }
}

struct WriteFailure {
    const char* name;
    QStringList args; // OUT stands for the output path
    QByteArray input;
    // In the cases below 2 goes with bad arguments or bad input text, 1 with a value that does not
    // fit its field.
    int exitCode;
    const char* message;
};

class QorDbfWriteFailure : public QorDbfTool, public ::testing::WithParamInterface<WriteFailure> {};

// Runs each case twice, first with no file at the output path and then over an old one, which must
// keep its bytes.
TEST_P(QorDbfWriteFailure, LeavesNoFileBehind) {
    const WriteFailure& c = GetParam();
    for (bool existing : {false, true}) {
        const QString out = path(existing ? "OLD.DBF" : "NEW.DBF");
        if (existing) {
            writeFile(out, "old bytes");
        }
        QStringList args{"write"};
        for (const QString& a : c.args) {
            // The real path is known only once the fixture has its folder, so the cases carry the
            // word OUT in its place.
            args.append(a == QLatin1String("OUT") ? out : a);
        }
        const ToolRun run = runTool(args, c.input);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.err.trimmed().toStdString(), c.message);
        EXPECT_EQ(QFile::exists(out), existing);
        if (existing) {
            EXPECT_EQ(readFile(out), "old bytes");
        }
        // Counts the files in the folder, so a temporary file left beside the output is noticed as
        // well.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), existing ? 1 : 0);
        // Clears what a failed first pass may have left, so the second pass can expect exactly one
        // file.
        QFile::remove(out);
    }
}

const QByteArray kRow = "{\"a\":1}\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, QorDbfWriteFailure,
    ::testing::Values(
        WriteFailure{
            .name = "BadJson",
            .args = {"--fields", "A:N:5", "--out", "OUT"},
            .input = kRow + "{\"a\":\n",
            .exitCode = 2,
            .message = "line 2: bad JSON: [json.exception.parse_error.101] parse error at line 1, column 6: "
                       "syntax error "
                       "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        WriteFailure{.name = "NestedTooDeep",
                     .args = {"--fields", "A:N:5", "--out", "OUT"},
                     .input = kRow + "{\"a\":" + QByteArray(64, '[') + QByteArray(64, ']') + "}\n",
                     .exitCode = 2,
                     .message = "line 2: bad JSON: nested deeper than 64"},
        WriteFailure{.name = "NotAnObject",
                     .args = {"--fields", "A:N:5", "--out", "OUT"},
                     .input = kRow + "[1]\n",
                     .exitCode = 2,
                     .message = "line 2: not a JSON object"},
        WriteFailure{.name = "FieldWithoutLength",
                     .args = {"--fields", "A:C", "--out", "OUT"},
                     .input = kRow,
                     .exitCode = 2,
                     .message = "bad field \"A:C\": expected NAME:TYPE:LEN[:DEC] with LEN and DEC 0 to 255"},
        WriteFailure{
            .name = "TwoLetterType",
            .args = {"--fields", "A:CC:5", "--out", "OUT"},
            .input = kRow,
            .exitCode = 2,
            .message = "bad field \"A:CC:5\": expected NAME:TYPE:LEN[:DEC] with LEN and DEC 0 to 255"},
        WriteFailure{
            .name = "NegativeLength",
            .args = {"--fields", "A:C:-1", "--out", "OUT"},
            .input = kRow,
            .exitCode = 2,
            .message = "bad field \"A:C:-1\": expected NAME:TYPE:LEN[:DEC] with LEN and DEC 0 to 255"},
        WriteFailure{.name = "LengthTooLarge",
                     .args = {"--fields", "A:C:300", "--out", "OUT"},
                     .input = kRow,
                     .exitCode = 2,
                     .message = "bad field \"A:C:300\": LEN and DEC must be 0 to 255"},
        WriteFailure{.name = "EmptyItem",
                     .args = {"--fields", "A:C:5,", "--out", "OUT"},
                     .input = kRow,
                     .exitCode = 2,
                     .message = "bad field \"\": expected NAME:TYPE:LEN[:DEC] with LEN and DEC 0 to 255"},
        WriteFailure{.name = "NameTheWriterRefuses",
                     .args = {"--fields", "Ž:C:5", "--out", "OUT"},
                     .input = kRow,
                     .exitCode = 2,
                     .message = "Naziv polja Ž ima znakove koji nisu ASCII: Ž."},
        WriteFailure{.name = "NoOut",
                     .args = {"--fields", "A:C:5"},
                     .input = kRow,
                     .exitCode = 2,
                     .message = "write needs --fields and --out"},
        WriteFailure{.name = "NumberDoesNotFit",
                     .args = {"--fields", "A:N:3:1", "--out", "OUT"},
                     .input = kRow + "{\"A\":12}\n",
                     .exitCode = 1,
                     .message = "Vrednost 12 ne staje u polje A (N 3.1)."}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
