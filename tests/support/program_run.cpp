/*
 * Runs a program as a child process and collects its exit code and printed text. The child writes
 * through inherited handles into two temporary files, which are read back and deleted once it has
 * ended or been killed. Files instead of pipes mean that nobody has to drain the output while the
 * child runs.
 */
#include "tests/support/program_run.h"

#include "platform/unique_handle.h"
#include "tests/support/text_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace kv::test {

std::string TempPath(const std::string& name) {
    char dir[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, dir);
    return std::string(dir) + name;
}

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ProgramRun RunProgram(const std::string& commandLine, DWORD timeoutMs) {
    // Names of their own and full sharing: in a cold prefix the system
    // services the first program starts inherit these handles and keep them.
    static unsigned runs = 0;
    // The process id keeps parallel test programs apart and the counter keeps the runs of one
    // program apart: the second run in process 1234 writes program_run_1234_2.out and .err.
    const std::string stem =
        "program_run_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++runs);
    const std::string outPath = TempPath(stem + ".out");
    const std::string errPath = TempPath(stem + ".err");
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // TRUE makes the file handles inheritable; without it the child could not use them as its
    // standard output and errors.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    ProgramRun run;
    {
        kv::UniqueHandle out(CreateFileA(outPath.c_str(), GENERIC_WRITE, kShare, &inherit,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        kv::UniqueHandle err(CreateFileA(errPath.c_str(), GENERIC_WRITE, kShare, &inherit,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out || !err) {
            ADD_FAILURE() << "cannot create " << outPath << ": error " << GetLastError();
            return run;
        }
        STARTUPINFOA startup = {};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out.Get();
        startup.hStdError = err.Get();
        PROCESS_INFORMATION process = {};
        // CreateProcessA takes a writable command line, so it gets a copy instead of the caller's
        // const string.
        std::string command = commandLine;
        if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                            &startup, &process)) {
            ADD_FAILURE() << "cannot run " << commandLine << ": error " << GetLastError();
            return run;
        }
        kv::UniqueHandle processHandle(process.hProcess);
        kv::UniqueHandle threadHandle(process.hThread);
        // A program that overruns is ended with exit code 1. The second wait lets the termination
        // finish, as GetExitCodeProcess reports STILL_ACTIVE (259) for a process that is still
        // running.
        if (WaitForSingleObject(process.hProcess, timeoutMs) != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, 5000);
        }
        GetExitCodeProcess(process.hProcess, &run.code);
    }
    run.out = ReadFileBytes(outPath);
    run.err = ReadFileBytes(errPath);
    DeleteFileA(outPath.c_str());
    DeleteFileA(errPath.c_str());
    return run;
}

ProgramRun RunKvhost(const std::string& arguments, DWORD timeoutMs) {
    // The quotes keep a folder name with spaces in one piece.
    ProgramRun run = RunProgram("\"" + ProgramDirectory() + "kvhost.exe\" " + arguments, timeoutMs);
    run.out += run.err;
    return run;
}

} // namespace kv::test
