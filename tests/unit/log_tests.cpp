/*
 * Checks the log's file naming, line layout and output switching. The first tests call the
 * formatting functions directly with small buffers, fixed times and long messages. The
 * DebugLogFile tests drive CDebugLog itself: Init sets the state and the destination, Print emits
 * a line, and the text is read back from disk or taken from captured debugger output. CDebugLog
 * keeps its state between tests, so the fixture switches it off before and after each one.
 */
#include <windows.h>

#include "log/debug_log.h"
#include "tests/support/case_label.h"
#include "tests/support/debug_output_capture.h"
#include "tests/support/text_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

namespace {

struct FileNameCase {
    const char* label;
    const char* modulePath;
    const char* expected;
};

class LogFileName : public testing::TestWithParam<FileNameCase> {};

TEST_P(LogFileName, FollowsTheExecutableName) {
    char name[999];
    kv::log::LogFileNameFromModulePath(GetParam().modulePath, name, sizeof(name));
    EXPECT_STREQ(GetParam().expected, name);
}

// The directory is dropped and every lower-case .exe in the remaining name is replaced:
// a.exe.b.exe gives a.log.b.log, while c:\dir.exe\app gives app. The match is case-sensitive, so
// PROTOOLS.EXE stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFileName,
    testing::Values(FileNameCase{"Plain", "c:\\daw\\Host.exe", "Host.log"},
                    FileNameCase{"CapitalsKept", "c:\\Avid\\PROTOOLS.EXE", "PROTOOLS.EXE"},
                    FileNameCase{"ExeTwice", "c:\\x\\a.exe.b.exe", "a.log.b.log"},
                    FileNameCase{"NoBackslash", "Host.exe", "Host.log"},
                    FileNameCase{"TrailingBackslash", "c:\\dir\\", ""},
                    FileNameCase{"ExeInDirectoryOnly", "c:\\dir.exe\\app", "app"},
                    FileNameCase{"Empty", "", ""},
                    FileNameCase{"OnlyExtensions", "c:\\x\\.exe.exe", ".log.log"}),
    kv::test::ByLabel());

TEST(LogFileName, NeverOverrunsASmallBuffer) {
    char name[6];
    // Leaves no zero byte by chance, so the comparison holds only if the function writes the
    // terminator itself. The name ab.log would need seven bytes with it; six hold ab.lo and the
    // zero.
    std::memset(name, 'X', sizeof(name));
    kv::log::LogFileNameFromModulePath("c:\\x\\ab.exe", name, sizeof(name));
    EXPECT_STREQ("ab.lo", name);
    kv::log::LogFileNameFromModulePath("c:\\x\\ab.exe", name, 1);
    EXPECT_STREQ("", name);
}

TEST(LogLine, LayoutAndLengthLimits) {
    char line[kv::log::kFormatBound];
    // Hour, minute and second are padded to two digits and the milliseconds to three; with the
    // colons and two spaces the stamp is 14 characters long.
    kv::log::FormatLogLine(line, sizeof(line), 7, 5, 3, 42, "msg");
    EXPECT_STREQ("07:05:03:042  msg\n", line);

    // 14 characters of stamp, 982 of message and the line end fill 997.
    const std::string exact(982, 'm');
    EXPECT_EQ(997u, kv::log::FormatLogLine(line, sizeof(line), 23, 59, 59, 999, exact.c_str()));
    EXPECT_EQ(exact + "\n", std::string(line + 14));

    // Longer messages are cut, and the line still ends in its line end.
    const std::string overlong(5000, 'o');
    EXPECT_EQ(997u, kv::log::FormatLogLine(line, sizeof(line), 1, 2, 3, 4, overlong.c_str()));
    // The stamp takes indexes 0 to 13 and the cut message 14 to 995, so the line end sits at 996.
    EXPECT_EQ('\n', line[995 + 1]);
}

// The log writes to c:\temp\<this program>.log; every case starts without it.
class DebugLogFile : public testing::Test {
protected:
    void SetUp() override {
        CreateDirectoryA("c:\\temp", nullptr);
        std::string name = kv::test::ProgramFileName();
        // The program name must contain .exe in lower case: otherwise rfind gives npos and replace
        // throws std::out_of_range.
        name.replace(name.rfind(".exe"), 4, ".log");
        m_path = std::string("c:\\temp\\") + name;
        // Logging goes off before the delete, because a log file still open could keep DeleteFileA
        // from removing it.
        CDebugLog::Init(0, 1);
        DeleteFileA(m_path.c_str());
    }
    void TearDown() override {
        CDebugLog::Init(0, 1);
        DeleteFileA(m_path.c_str());
    }

    std::string m_path;
};

// Init's first argument turns logging on, the second picks the file (1) or the debugger (0). With
// the first at 0, neither destination may get a line, and the file may not even be created.
TEST_F(DebugLogFile, OffWritesNothingAnywhere) {
    kv::test::DebugOutputCapture debugger;
    CDebugLog::Init(0, 1);
    CDebugLog::Print("%s %d", "Test::Off", 1);
    CDebugLog::Init(0, 0);
    CDebugLog::Print("%s %d", "Test::Off", 2);
    EXPECT_FALSE(kv::test::FileExists(m_path));
    EXPECT_TRUE(debugger.Lines().empty());
}

TEST_F(DebugLogFile, AppendsMarkedTimeStampedLines) {
    CDebugLog::Init(1, 1);
    CDebugLog::Print("%s %d bOK=%d", "Test::Lines", 10, 1);
    // The shift gives 1099511627776, which does not fit in 32 bits, so a value cut on its way
    // through the arguments would show.
    CDebugLog::Print("%s %d ptr=%p big=%lld", "Test::Lines", 11, static_cast<void*>(nullptr),
                     static_cast<long long>(1) << 40);
    // Both switches on again: the file stays open.
    CDebugLog::Init(1, 1);
    CDebugLog::Print("%s %d", "Test::Lines", 12);
    CDebugLog::Init(0, 1);

    const std::string text = kv::test::ReadTextFile(m_path);
    const std::regex layout("\r?\n===============Start Loging================\r?\n"
                            "\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  Test::Lines 10 bOK=1\r?\n"
                            "\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  Test::Lines 11 ptr=[0-9A-Fa-fx]+ "
                            "big=1099511627776\r?\n"
                            "\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  Test::Lines 12\r?\n"
                            "===============End Loging================\r?\n");
    // regex_match has to cover the whole text, so a second start marker from the repeated Init
    // would fail here.
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST_F(DebugLogFile, ReopeningAppendsToTheSameFile) {
    CDebugLog::Init(1, 1);
    CDebugLog::Print("%s %d", "Test::First", 1);
    CDebugLog::Init(0, 1);
    CDebugLog::Init(1, 1);
    CDebugLog::Print("%s %d", "Test::Second", 2);
    CDebugLog::Init(0, 1);

    const std::string text = kv::test::ReadTextFile(m_path);
    // If reopening emptied the file, the first find would return npos, the largest value, and the
    // comparison would fail.
    EXPECT_LT(text.find("Test::First 1"), text.find("Test::Second 2"));
    EXPECT_NE(text.rfind("Start Loging"), text.find("Start Loging"));
}

TEST_F(DebugLogFile, DebuggerOutputGetsTheSameLinesAndClosesTheFile) {
    kv::test::DebugOutputCapture debugger;
    CDebugLog::Init(1, 1);
    CDebugLog::Print("%s %d", "Test::ToFile", 1);
    CDebugLog::Init(1, 0);
    CDebugLog::Print("%s %d value=%u", "Test::ToDebugger", 2, 7u);

    const auto lines = debugger.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  "
                                                      "Test::ToDebugger 2 value=7\n")))
        << lines[0];
    const std::string text = kv::test::ReadTextFile(m_path);
    // Switching to the debugger has to close the file by itself: the end marker is there although
    // logging was never turned off.
    EXPECT_NE(std::string::npos, text.find("End Loging")) << text;
    EXPECT_EQ(std::string::npos, text.find("ToDebugger"));
}

TEST_F(DebugLogFile, OverlongMessagesAreCutNotOverflowed) {
    CDebugLog::Init(1, 1);
    const std::string overlong(4000, 'z');
    CDebugLog::Print("%s %d %s", "Test::Long", 1, overlong.c_str());
    CDebugLog::Print("%s %d after", "Test::Long", 2);
    CDebugLog::Init(0, 1);

    const std::string text = kv::test::ReadTextFile(m_path);
    const auto cut = text.find("Test::Long 1 ");
    ASSERT_NE(std::string::npos, cut);
    // The file is text: its line ends read back as CR LF.
    const auto end = text.find_first_of("\r\n", cut);
    // The count starts at the message, after the stamp: "Test::Long 1 " takes 13 characters, which
    // leaves room for 969 of the 4000 z.
    EXPECT_EQ(982u, end - cut) << "the message part of a line holds at most 982 characters";
    EXPECT_NE(std::string::npos, text.find("Test::Long 2 after"));
}

TEST_F(DebugLogFile, MissingDirectoryIsReportedAndRetried) {
    ASSERT_TRUE(MoveFileA("c:\\temp", "c:\\temp-moved-by-log-tests"));
    kv::test::DebugOutputCapture debugger;
    CDebugLog::Init(1, 1);
    CDebugLog::Print("%s %d", "Test::Dropped", 1);
    CDebugLog::Print("%s %d", "Test::Dropped", 2);
    const auto lines = debugger.Lines();
    // The directory is put back before the captured lines are asserted on, so a failure there does
    // not leave it renamed for later tests.
    ASSERT_TRUE(MoveFileA("c:\\temp-moved-by-log-tests", "c:\\temp"));

    // Two dropped messages give two reports, so a failed opening is not remembered. The next Print
    // tries again without a new Init, and the dropped messages are not written later.
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("CDebugLog::OpenFile c:\\temp failed", lines[0]);
    EXPECT_EQ(lines[0], lines[1]);

    CDebugLog::Print("%s %d", "Test::Kept", 3);
    CDebugLog::Init(0, 1);
    const std::string text = kv::test::ReadTextFile(m_path);
    EXPECT_EQ(std::string::npos, text.find("Test::Dropped"));
    EXPECT_NE(std::string::npos, text.find("Test::Kept 3"));
}

} // namespace
