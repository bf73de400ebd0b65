/*
 * Checks the text log from the shape of a single line up to lines logged by a real-time thread
 * while other threads print. CDebugLog is process-wide state: the first argument of Init turns
 * logging on, the second picks the file (1) or the debugger (0), and Print follows whatever was
 * set last. A RealtimeLogScope sends its own thread's Print calls through a ring to a writer and
 * empties the ring when it ends. The file tests therefore end the scope, switch the log off so
 * that the end marker is written, and then read the text back. They share one file under c:\temp,
 * so two runs of this program at the same time would disturb each other.
 */
#include <windows.h>

#include <audioclient.h>
#include <tlhelp32.h>

#include "log/debug_log.h"
#include "log/hresult_name.h"
#include "log/log_macro.h"
#include "log/log_ring.h"
#include "log/realtime_log.h"
#include "tests/support/case_label.h"
#include "tests/support/debug_output_capture.h"
#include "tests/support/process_handles.h"
#include "tests/support/text_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One path and the log file name it must produce; the label tells the instances apart in the test
// output.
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

// The directory is dropped first, then each lower-case ".exe" left in the name becomes ".log". So
// "c:\x\a.exe.b.exe" gives "a.log.b.log", while "c:\dir.exe\app" gives just "app" because its
// ".exe" went with the directory. The match is case-sensitive, which leaves "PROTOOLS.EXE" as it
// is. GoogleTest needs the names made from the labels to be unique and free of spaces and
// punctuation.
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
    // "ab.log" needs seven bytes with its terminator, so six bytes keep "ab.lo". The fill with 'X'
    // means the string can end there only if the function writes the terminator itself. With a
    // size of 1 there is room for nothing but the terminator.
    char name[6];
    std::memset(name, 'X', sizeof(name));
    kv::log::LogFileNameFromModulePath("c:\\x\\ab.exe", name, sizeof(name));
    EXPECT_STREQ("ab.lo", name);
    kv::log::LogFileNameFromModulePath("c:\\x\\ab.exe", name, 1);
    EXPECT_STREQ("", name);
}

TEST(LogLine, LayoutAndLengthLimits) {
    char line[kv::log::kFormatBound];
    // Hour, minute and second are padded to two digits and the milliseconds to three, so the stamp
    // has a fixed width: 12 characters and two spaces. Other tests rely on this when they cut a
    // line at 14.
    kv::log::FormatLogLine(line, sizeof(line), 7, 5, 3, 42, "msg");
    EXPECT_STREQ("07:05:03:042  msg\n", line);

    // 14 characters of stamp, 982 of message and the line end fill 997.
    const std::string exact(982, 'm');
    // The returned length counts the line end but not the terminator: 14 + 982 + 1 = 997. The
    // buffer therefore has to hold at least 998 bytes.
    EXPECT_EQ(997u, kv::log::FormatLogLine(line, sizeof(line), 23, 59, 59, 999, exact.c_str()));
    EXPECT_EQ(exact + "\n", std::string(line + 14));

    // Longer messages are cut, and the line still ends in its line end.
    const std::string overlong(5000, 'o');
    EXPECT_EQ(997u, kv::log::FormatLogLine(line, sizeof(line), 1, 2, 3, 4, overlong.c_str()));
    // Index 996 is the last of the 997 characters, straight after 14 of stamp and 982 of message.
    EXPECT_EQ('\n', line[995 + 1]);
}

struct HresultCase {
    HRESULT code;
    const char* name;
};

// HresultName gives null for a code it does not know, while HresultSuffix gives an empty string,
// so a suffix can go straight into a "%s" without a check. For a known code the suffix is the name
// in brackets with a leading space, such as " (E_INVALIDARG)".
TEST(HresultName, NamesTheCodesTheDriverMeetsAndNothingElse) {
    const HresultCase cases[] = {
        {S_OK, "S_OK"},
        {E_INVALIDARG, "E_INVALIDARG"},
        {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
        {AUDCLNT_E_DEVICE_INVALIDATED, "AUDCLNT_E_DEVICE_INVALIDATED"},
        {AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED, "AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED"},
        {AUDCLNT_S_BUFFER_EMPTY, "AUDCLNT_S_BUFFER_EMPTY"},
        // Defined from the published value where older headers lack it.
        {static_cast<HRESULT>(0x88890029), "AUDCLNT_E_ENGINE_FORMAT_LOCKED"},
        {HRESULT_FROM_WIN32(ERROR_NOT_FOUND), "E_NOTFOUND"},
        {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)"},
        // The Win32 code and the COM name share one value; the COM name wins.
        {HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), "E_ACCESSDENIED"},
    };
    for (const HresultCase& c : cases) {
        // Stops the test on a missing name, since the comparisons below expect a real string.
        ASSERT_NE(nullptr, kv::log::HresultName(c.code)) << c.name;
        EXPECT_STREQ(c.name, kv::log::HresultName(c.code));
        EXPECT_EQ(std::string(" (") + c.name + ")", kv::log::HresultSuffix(c.code));
    }
    // The two values differ only in the severity bit, so both an unknown failure and an unknown
    // success code are covered.
    for (const HRESULT unknown :
         {static_cast<HRESULT>(0x80041234), static_cast<HRESULT>(0x00041234)}) {
        EXPECT_EQ(nullptr, kv::log::HresultName(unknown)) << std::hex << unknown;
        EXPECT_STREQ("", kv::log::HresultSuffix(unknown));
    }
}

// The log writes to c:\temp\<this program>.log; every case starts without it.
class DebugLogFile : public testing::Test {
protected:
    void SetUp() override {
        // Fails harmlessly when the directory is already there, so the result is not looked at.
        CreateDirectoryA("c:\\temp", nullptr);
        std::string name = kv::test::ProgramFileName();
        // The program's file name must contain ".exe" in lower case: without it rfind gives npos
        // and replace throws.
        name.replace(name.rfind(".exe"), 4, ".log");
        m_path = std::string("c:\\temp\\") + name;
        // Switching the log off closes a file that an earlier test left open; Windows would
        // normally refuse to delete it while it is open. TearDown keeps the same order for the
        // same reason.
        CDebugLog::Init(0, 1);
        DeleteFileA(m_path.c_str());
    }
    void TearDown() override {
        CDebugLog::Init(0, 1);
        DeleteFileA(m_path.c_str());
    }

    std::string m_path;
};

TEST_F(DebugLogFile, OffWritesNothingAnywhere) {
    kv::test::DebugOutputCapture debugger;
    // Off has to win over both settings of the second switch, so each is tried with a line of its
    // own.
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
    // Shifting 1 left by 40 gives 1099511627776, which does not fit in 32 bits, so a 64-bit
    // argument cut short on its way through Print would show up in the text.
    CDebugLog::Print("%s %d ptr=%p big=%lld", "Test::Lines", 11, static_cast<void*>(nullptr),
                     static_cast<long long>(1) << 40);
    // Both switches on again: the file stays open.
    CDebugLog::Init(1, 1);
    CDebugLog::Print("%s %d", "Test::Lines", 12);
    CDebugLog::Init(0, 1);

    const std::string text = kv::test::ReadTextFile(m_path);
    // The pattern has to match the whole file, so a second start marker from the repeated Init, or
    // any stray line, fails the test. The marker begins with a line end of its own, which puts an
    // empty line at the top of the file.
    const std::regex layout("\r?\n===============Start Loging================\r?\n"
                            "\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  Test::Lines 10 bOK=1\r?\n"
                            "\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  Test::Lines 11 ptr=[0-9A-Fa-fx]+ "
                            "big=1099511627776\r?\n"
                            "\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  Test::Lines 12\r?\n"
                            "===============End Loging================\r?\n");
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
    EXPECT_LT(text.find("Test::First 1"), text.find("Test::Second 2"));
    // The first and the last start marker sit at different places, so the file holds at least two:
    // the second opening added to the file instead of replacing it.
    EXPECT_NE(text.rfind("Start Loging"), text.find("Start Loging"));
}

TEST_F(DebugLogFile, DebuggerOutputGetsTheSameLinesAndClosesTheFile) {
    kv::test::DebugOutputCapture debugger;
    CDebugLog::Init(1, 1);
    CDebugLog::Print("%s %d", "Test::ToFile", 1);
    // Turning from the file to the debugger closes the file, which is why the end marker is
    // expected below although the log was never switched off.
    CDebugLog::Init(1, 0);
    CDebugLog::Print("%s %d value=%u", "Test::ToDebugger", 2, 7u);

    const auto lines = debugger.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  "
                                                      "Test::ToDebugger 2 value=7\n")))
        << lines[0];
    const std::string text = kv::test::ReadTextFile(m_path);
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
    // The search starts at the message, so the stamp is not counted. "Test::Long 1 " takes 13
    // characters, which leaves room for 969 of the 4000 letters: 13 + 969 = 982.
    EXPECT_EQ(982u, end - cut) << "the message part of a line holds at most 982 characters";
    EXPECT_NE(std::string::npos, text.find("Test::Long 2 after"));
}

// KV_LOG must write what the hand-spelt "%s %d ..." calls wrote, line for line,
// long lines cut at the same place.
TEST_F(DebugLogFile, MacroLinesMatchTheHandWrittenForm) {
    // The debugger is used here because the capture returns separate lines in the order they were
    // written, so a macro line and its hand-written twin end up next to each other.
    kv::test::DebugOutputCapture debugger;
    CDebugLog::Init(1, 0);
    const std::string overlong(4000, 'q');
    // __LINE__ + 1 is the number of the very next source line, which is the one KV_LOG will print.
    // Nothing, not even a comment or blank line, may come between this statement and its KV_LOG.
    // The same holds for the two assignments to line below.
    const int first = __LINE__ + 1;
    KV_LOG("Test::Macro");
    CDebugLog::Print("%s %d", "Test::Macro", first);
    int line = 0;
    line = __LINE__ + 1;
    KV_LOG("Test::Macro", "bOK=%d hr=%x%s", 1, 0x80070057u, kv::log::HresultSuffix(E_INVALIDARG));
    CDebugLog::Print("%s %d bOK=%d hr=%x (E_INVALIDARG)", "Test::Macro", line, 1, 0x80070057u);
    line = __LINE__ + 1;
    KV_LOG("Test::Macro", "%s", overlong.c_str());
    CDebugLog::Print("%s %d %s", "Test::Macro", line, overlong.c_str());
    CDebugLog::Init(0, 1);

    const auto lines = debugger.Lines();
    ASSERT_EQ(6u, lines.size());
    // Lines come in pairs: 0 and 1, 2 and 3, 4 and 5, the macro's line first.
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        // Past the time stamp, which may tick between the two.
        EXPECT_EQ(lines[i + 1].substr(14), lines[i].substr(14));
    }
    EXPECT_NE(std::string::npos, lines[2].find(" bOK=1 hr=80070057 (E_INVALIDARG)\n")) << lines[2];
    EXPECT_EQ("Test::Macro " + std::to_string(first) + "\n", lines[0].substr(14));
}

TEST_F(DebugLogFile, MissingDirectoryIsReportedAndRetried) {
    // Renaming the directory makes opening the log file fail. The rename itself fails if some
    // program holds a file in there open, and the test then stops before anything has changed.
    ASSERT_TRUE(MoveFileA("c:\\temp", "c:\\temp-moved-by-log-tests"));
    kv::test::DebugOutputCapture debugger;
    CDebugLog::Init(1, 1);
    CDebugLog::Print("%s %d", "Test::Dropped", 1);
    CDebugLog::Print("%s %d", "Test::Dropped", 2);
    const auto lines = debugger.Lines();
    // The directory is put back before the captured lines are judged: a failed ASSERT leaves the
    // test at once and would leave c:\temp missing for the tests that follow.
    ASSERT_TRUE(MoveFileA("c:\\temp-moved-by-log-tests", "c:\\temp"));

    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("CDebugLog::OpenFile c:\\temp failed", lines[0]);
    EXPECT_EQ(lines[0], lines[1]);

    // There is no new Init before this line, so it reaches the file only if Print itself tries
    // again to open it. The two earlier lines were not kept for later.
    CDebugLog::Print("%s %d", "Test::Kept", 3);
    CDebugLog::Init(0, 1);
    const std::string text = kv::test::ReadTextFile(m_path);
    EXPECT_EQ(std::string::npos, text.find("Test::Dropped"));
    EXPECT_NE(std::string::npos, text.find("Test::Kept 3"));
}

// A ring small enough to fill, written into a list of lines.
class SmallRing : public testing::Test {
protected:
    struct Lines : kv::log::LineSink {
        // Keeps a copy of the text as a std::string, so the list does not depend on the caller's
        // buffer after the call.
        void Write(const char* line) override { written.emplace_back(line); }
        std::vector<std::string> written;
    };

    // The UTC file time of a local clock reading today.
    static std::uint64_t LocalMoment(int hour, int minute, int second, int millisecond) {
        SYSTEMTIME local;
        GetLocalTime(&local);
        local.wHour = static_cast<WORD>(hour);
        local.wMinute = static_cast<WORD>(minute);
        local.wSecond = static_cast<WORD>(second);
        local.wMilliseconds = static_cast<WORD>(millisecond);
        FILETIME localTime;
        FILETIME utc;
        SystemTimeToFileTime(&local, &localTime);
        LocalFileTimeToFileTime(&localTime, &utc);
        // A FILETIME comes in two 32-bit halves. The high one is widened before the shift, as
        // shifting a 32-bit value by 32 is undefined.
        return (static_cast<std::uint64_t>(utc.dwHighDateTime) << 32) | utc.dwLowDateTime;
    }

    // Plays the logging thread: claim a record, fill it, then publish it. The order matters,
    // because publishing hands the record to the draining side. A claim on a full ring gives null,
    // and the ring counts it as a dropped line, so a false result also changes what later drains
    // report.
    bool Push(const char* text, std::uint64_t fileTime) {
        kv::log::LogRecord* record = m_ring.Claim();
        if (!record) {
            return false;
        }
        record->fileTime = fileTime;
        std::snprintf(record->text, sizeof(record->text), "%s", text);
        m_ring.Publish();
        return true;
    }

    // Plays the writer and returns what it wrote. The count includes reports of dropped lines: one
    // record that follows three drops gives 2. EXPECT is used since GoogleTest's ASSERT macros
    // work only in functions that return void.
    std::vector<std::string> Drain() {
        Lines lines;
        const std::size_t count = kv::log::DrainLogRing(m_ring, lines);
        EXPECT_EQ(count, lines.written.size());
        return lines.written;
    }

    // All four records can be in use at once: the fifth push without a drain is the first to fail.
    static constexpr std::uint32_t kCapacity = 4;
    // Members are built in the order they are declared, so the array has to stand before the ring
    // that is laid over it.
    kv::log::LogRecord m_records[kCapacity] = {};
    kv::log::LogRing m_ring{m_records, kCapacity};
};

TEST_F(SmallRing, WritesLinesAsPrintWouldAtTheMomentTheyWereMade) {
    ASSERT_TRUE(Push("Test::Ring 1", LocalMoment(7, 5, 3, 42)));
    ASSERT_TRUE(Push("Test::Ring 2", LocalMoment(23, 59, 59, 999)));
    EXPECT_EQ(
        (std::vector<std::string>{"07:05:03:042  Test::Ring 1\n", "23:59:59:999  Test::Ring 2\n"}),
        Drain());
    EXPECT_TRUE(Drain().empty());
}

TEST_F(SmallRing, KeepsOrderAcrossManyWrapsOfItsIndices) {
    const std::uint64_t moment = LocalMoment(1, 2, 3, 4);
    int next = 0;
    for (int round = 0; round < 50; ++round) {
        std::vector<std::string> expected;
        // Three lines a round in a ring of four make the starting slot move on, so batches also
        // run across the end of the array. Fifty rounds send 150 lines through the four records.
        for (int i = 0; i < 3; ++i, ++next) {
            const std::string text = "Test::Wrap " + std::to_string(next);
            ASSERT_TRUE(Push(text.c_str(), moment));
            expected.push_back("01:02:03:004  " + text + "\n");
        }
        ASSERT_EQ(expected, Drain()) << "round " << round;
    }
}

TEST_F(SmallRing, FullRingDropsAndReportsTheCountWhereTheDropHappened) {
    const std::uint64_t early = LocalMoment(10, 0, 0, 1);
    const std::uint64_t late = LocalMoment(10, 0, 0, 2);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(Push("Test::Kept", early));
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(Push("Test::Lost", early));
    }
    // No report yet: the drops came after these four lines, so writing it now would put it ahead
    // of its place only if it stood among them; it waits for the next line that fits.
    EXPECT_EQ(4u, Drain().size());

    // The next line that fits carries the count, stamped with its own time.
    ASSERT_TRUE(Push("Test::After", late));
    EXPECT_EQ((std::vector<std::string>{"10:00:00:002  CDebugLog::Realtime 3 lines dropped\n",
                                        "10:00:00:002  Test::After\n"}),
              Drain());
    Lines none;
    // The count was used up by the report above, so the same three drops are not reported again.
    EXPECT_EQ(0u, kv::log::ReportTrailingDrops(m_ring, none));
}

TEST_F(SmallRing, DropsNoLaterLineCarriedAreReportedAtTheEnd) {
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(Push("Test::Kept", LocalMoment(0, 0, 0, 0)));
    }
    // The time of 0 is never used, because the claim fails before a record could be filled.
    EXPECT_FALSE(Push("Test::Lost", 0));
    EXPECT_FALSE(Push("Test::Lost", 0));
    EXPECT_EQ(4u, Drain().size());

    Lines end;
    EXPECT_EQ(1u, kv::log::ReportTrailingDrops(m_ring, end));
    ASSERT_EQ(1u, end.written.size());
    // No later record lends this report a known time, so just the form of the stamp is checked.
    EXPECT_TRUE(
        std::regex_match(end.written[0], std::regex("\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  "
                                                    "CDebugLog::Realtime 2 lines dropped\n")))
        << end.written[0];
    EXPECT_EQ(0u, kv::log::ReportTrailingDrops(m_ring, end));
}

// Lines of a real-time thread, through the writer, into the same file.
class RealtimeLog : public DebugLogFile {
protected:
    // Removes the CR that getline leaves in front of each line end, so patterns need not allow for
    // it. A line end at the close of the text adds no empty last line.
    static std::vector<std::string> SplitLines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            lines.push_back(line);
        }
        return lines;
    }

    // How many threads this process runs.
    static int ThreadCount() {
        // The snapshot covers the threads of the whole system, whatever process id is passed,
        // hence the comparison with the owner in the loop.
        kv::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
        THREADENTRY32 entry = {};
        // Thread32First fails unless dwSize is set beforehand.
        entry.dwSize = sizeof(entry);
        int count = 0;
        for (BOOL more = Thread32First(snapshot.Get(), &entry); more;
             more = Thread32Next(snapshot.Get(), &entry)) {
            count += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
        }
        return count;
    }

    // Lines of one source, "<tag> <n> <padding>", with n counting up from 0:
    // how many arrived, checking that none is torn or out of order.
    static int CountInOrder(const std::vector<std::string>& lines, const std::string& tag,
                            const std::string& padding) {
        // Tag and padding become part of the pattern as they are, so they must not contain
        // characters with a special meaning in a regular expression.
        const std::regex shape("\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  " + tag + " (\\d+) " + padding);
        int count = 0;
        int last = -1;
        for (const std::string& line : lines) {
            if (line.find(tag) == std::string::npos) {
                continue;
            }
            std::smatch match;
            EXPECT_TRUE(std::regex_match(line, match, shape)) << line;
            // A match gives two entries, the whole line and the number; after a failed match there
            // are none to read.
            if (match.size() == 2) {
                const int n = std::stoi(match[1]);
                // Numbers must rise but may skip, since lines can be dropped: 0, 1, 4 passes and
                // counts 3, while 0, 2, 1 fails.
                EXPECT_LT(last, n) << line;
                last = n;
            }
            ++count;
        }
        return count;
    }

    static int ReportedDrops(const std::vector<std::string>& lines) {
        const std::regex shape(
            "\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  CDebugLog::Realtime (\\d+) lines dropped");
        int dropped = 0;
        for (const std::string& line : lines) {
            std::smatch match;
            if (std::regex_match(line, match, shape)) {
                // Drops can be reported in several places, so the numbers are added up: reports of
                // 3 and 5 give 8.
                dropped += std::stoi(match[1]);
            }
        }
        return dropped;
    }
};

TEST_F(RealtimeLog, LinesArriveInTheFileAsPrintWritesThem) {
    CDebugLog::Init(1, 1);
    CDebugLog::Print("%s %d", "Test::Before", 1);
    {
        kv::log::RealtimeLogScope scope;
        ASSERT_TRUE(scope.Active());
        CDebugLog::Print("%s %d ptr=%p big=%lld", "Test::Realtime", 2, static_cast<void*>(nullptr),
                         static_cast<long long>(1) << 40);
        // A record holds 255 characters of message; the line still ends.
        const std::string overlong(4000, 'z');
        // "Test::Long 3 " takes 13 of the 255 characters, which leaves the 242 letters the pattern
        // below asks for.
        CDebugLog::Print("%s %d %s", "Test::Long", 3, overlong.c_str());
    }
    // Written directly after the scope has ended. It can stand last in the file only because the
    // end of the scope first writes out what is left in the ring.
    CDebugLog::Print("%s %d", "Test::After", 4);
    CDebugLog::Init(0, 1);

    const std::string text = kv::test::ReadTextFile(m_path);
    const std::regex layout("\r?\n===============Start Loging================\r?\n"
                            "\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  Test::Before 1\r?\n"
                            "\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  Test::Realtime 2 ptr=[0-9A-Fa-fx]+ "
                            "big=1099511627776\r?\n"
                            "\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  Test::Long 3 z{242}\r?\n"
                            "\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  Test::After 4\r?\n"
                            "===============End Loging================\r?\n");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;

    // Stamped when made, so in the order made (the run does not span midnight).
    std::vector<std::string> stamps;
    for (const std::string& line : SplitLines(text)) {
        if (line.find("Test::") != std::string::npos) {
            // The 12 characters of the stamp are zero-padded, so sorting them as text is the same
            // as sorting them by time.
            stamps.push_back(line.substr(0, 12));
        }
    }
    ASSERT_EQ(4u, stamps.size());
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end())) << text;
}

TEST_F(RealtimeLog, LinesReachTheDebuggerWhenTheLogGoesThere) {
    kv::test::DebugOutputCapture debugger;
    CDebugLog::Init(1, 0);
    {
        kv::log::RealtimeLogScope scope;
        ASSERT_TRUE(scope.Active());
        CDebugLog::Print("%s %d value=%u", "Test::ToDebugger", 1, 7u);
    }
    const auto lines = debugger.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  "
                                                      "Test::ToDebugger 1 value=7\n")))
        << lines[0];
    EXPECT_FALSE(kv::test::FileExists(m_path));
}

TEST_F(RealtimeLog, EndingTheScopeWritesEveryLineBeforeItReturns) {
    CDebugLog::Init(1, 1);
    constexpr int kLines = 400; // fewer than the ring holds: none may drop
    {
        kv::log::RealtimeLogScope scope;
        ASSERT_TRUE(scope.Active());
        for (int i = 0; i < kLines; ++i) {
            CDebugLog::Print("%s %d pad", "Test::Drained", i);
        }
    }
    // Read while the file is still open: nothing waits for Init to close it.
    const auto lines = SplitLines(kv::test::ReadTextFile(m_path));
    // All 400 lines are there, and since numbers must rise without a repeat, they are exactly 0 to
    // 399.
    EXPECT_EQ(kLines, CountInOrder(lines, "Test::Drained", "pad"));
    EXPECT_EQ(0, ReportedDrops(lines));
}

TEST_F(RealtimeLog, EveryLineIsWrittenOrCountedAsDropped) {
    CDebugLog::Init(1, 1);
    // Far more than the ring holds, as fast as they can be made, against a
    // writer that commits the file: lines may drop, but none goes missing.
    constexpr int kLines = 20000;
    {
        kv::log::RealtimeLogScope scope;
        ASSERT_TRUE(scope.Active());
        for (int i = 0; i < kLines; ++i) {
            CDebugLog::Print("%s %d pad", "Test::Burst", i);
        }
    }
    CDebugLog::Init(0, 1);
    const auto lines = SplitLines(kv::test::ReadTextFile(m_path));
    const int written = CountInOrder(lines, "Test::Burst", "pad");
    const int dropped = ReportedDrops(lines);
    // How many lines are dropped depends on the speed of the machine, so neither number is fixed,
    // only their sum. A line lost without being counted would make it fall short of 20000.
    EXPECT_EQ(kLines, written + dropped) << written << " written, " << dropped << " dropped";
    std::printf("[          ] %d of %d lines written, %d dropped\n", written, kLines, dropped);
}

TEST_F(RealtimeLog, OffFormatsNothingAndStartsNoThread) {
    CDebugLog::Init(0, 1);
    // Taken before the scope exists, so that a writer thread started by it would show as one more.
    const int threads = ThreadCount();
    ASSERT_GT(threads, 0);
    {
        kv::log::RealtimeLogScope scope;
        EXPECT_FALSE(scope.Active());
        EXPECT_EQ(threads, ThreadCount());
        // Formatting would store the count of characters so far.
        int formatted = -1;
        CDebugLog::Print("Test::Off%n", &formatted);
        EXPECT_EQ(-1, formatted);

        // Switched on later, the thread's lines take the ordinary path.
        CDebugLog::Init(1, 1);
        CDebugLog::Print("%s %d", "Test::LateOn", 1);
        // Switching the log on does not wake the scope: it was inactive when it was made and still
        // starts no thread.
        EXPECT_EQ(threads, ThreadCount());
    }
    CDebugLog::Init(0, 1);
    const std::string text = kv::test::ReadTextFile(m_path);
    EXPECT_EQ(std::string::npos, text.find("Test::Off")) << text;
    EXPECT_NE(std::string::npos, text.find("Test::LateOn 1")) << text;
}

TEST_F(RealtimeLog, ASecondScopeWhileOneIsActiveKeepsTheOrdinaryPath) {
    CDebugLog::Init(1, 1);
    {
        kv::log::RealtimeLogScope first;
        ASSERT_TRUE(first.Active());
        std::thread other([] {
            kv::log::RealtimeLogScope second;
            // Just one scope can be active at a time, even across threads. The refused one leaves
            // its thread printing directly, so its line still reaches the file.
            EXPECT_FALSE(second.Active());
            CDebugLog::Print("%s %d", "Test::Second", 2);
        });
        // Joined while the first scope is still alive, so the second one's whole life falls within
        // it.
        other.join();
        CDebugLog::Print("%s %d", "Test::First", 1);
    }
    CDebugLog::Init(0, 1);
    const std::string text = kv::test::ReadTextFile(m_path);
    EXPECT_NE(std::string::npos, text.find("Test::First 1")) << text;
    EXPECT_NE(std::string::npos, text.find("Test::Second 2")) << text;
}

TEST_F(RealtimeLog, LinesOfTheRingAndOfPrintNeverInterleave) {
    CDebugLog::Init(1, 1);
    constexpr int kLines = 3000;
    const std::string ringPad(100, 'r');
    const std::string otherPad(100, 'o');
    {
        kv::log::RealtimeLogScope scope;
        ASSERT_TRUE(scope.Active());
        // This thread has no scope of its own, so it writes directly while the writer empties the
        // ring into the same file. The padding makes a torn line easy to see: 'r' and 'o' must
        // never meet in one.
        std::thread other([&otherPad] {
            for (int i = 0; i < kLines; ++i) {
                CDebugLog::Print("%s %d %s", "Test::Other", i, otherPad.c_str());
            }
        });
        for (int i = 0; i < kLines; ++i) {
            CDebugLog::Print("%s %d %s", "Test::Ring", i, ringPad.c_str());
        }
        // Has to come before the log is switched off, or the other thread's last lines would be
        // missing from the file.
        other.join();
    }
    CDebugLog::Init(0, 1);

    const auto lines = SplitLines(kv::test::ReadTextFile(m_path));
    const std::regex known(
        "|===============(Start|End) Loging================|"
        "\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  Test::(Ring|Other) \\d+ [ro]{100}|"
        "\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  CDebugLog::Realtime \\d+ lines dropped");
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, known)) << line;
    }
    // Lines printed directly cannot drop, so all 3000 must be there; those sent through the ring
    // may be written or counted as dropped.
    EXPECT_EQ(kLines, CountInOrder(lines, "Test::Other", otherPad));
    EXPECT_EQ(kLines, CountInOrder(lines, "Test::Ring", ringPad) + ReportedDrops(lines));
}

TEST_F(RealtimeLog, RepeatedScopesLeaveNoHandlesOrThreadsBehind) {
    CDebugLog::Init(1, 1);
    const auto oneScope = [] {
        kv::log::RealtimeLogScope scope;
        EXPECT_TRUE(scope.Active());
        CDebugLog::Print("%s %d", "Test::Repeat", 1);
    };
    // The first scope runs before the counts are taken, so that what is set up once, such as the
    // open log file, belongs to the starting point and does not look like a leak.
    oneScope();
    const DWORD handles = kv::test::ProcessHandleCount();
    ASSERT_NE(0u, handles);
    const int threads = ThreadCount();
    constexpr int kScopes = 50;
    for (int i = 0; i < kScopes; ++i) {
        oneScope();
    }
    EXPECT_EQ(handles, kv::test::ProcessHandleCount()) << kScopes << " scopes";
    EXPECT_EQ(threads, ThreadCount());
    CDebugLog::Init(0, 1);
    const auto lines = SplitLines(kv::test::ReadTextFile(m_path));
    // 51 lines: the 50 scopes of the loop and the one before it.
    EXPECT_EQ(kScopes + 1, std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                  return l.find("Test::Repeat 1") != std::string::npos;
              }));
}

} // namespace
