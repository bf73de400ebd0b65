#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/sim/sim_handles.h"

// Files under the Windows directory, with their sharing rules, and the faults
// of a machine where this process may not write there.

namespace kv::sim {

class SimFiles {
public:
    explicit SimFiles(SimHandles& handles) : m_handles(handles) {}
    SimFiles(const SimFiles&) = delete;
    SimFiles& operator=(const SimFiles&) = delete;

    void SetWindowsDirectory(const std::string& directory) { m_windowsDirectory = directory; }
    void PutFile(const std::string& path, Bytes content);
    const Bytes* FileAt(const std::string& path) const;
    void DenyFileWrites(DWORD error) { m_fileWriteError = error; }
    void ShortFileWrites() { m_shortWrites = true; }
    int FileRewrites() const { return m_fileRewrites; }
    void CorruptFileWrites() { m_corruptWrites = true; }
    void HoldFileElsewhere(const std::string& path, DWORD access, DWORD share);
    std::vector<std::string> FilePaths() const;
    int FileMoves() const { return m_fileMoves; }

    bool InWindowsDirectory(const std::string& path) const;
    // CreateFileA of a path in the Windows directory.
    HANDLE Create(const std::string& path, DWORD access, DWORD share, DWORD disposition);
    int OpenHandles() const;
    // Releases a file handle; false if it is none.
    bool Close(HANDLE handle);

    BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
    BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
                   LPOVERLAPPED overlapped);
    DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
    UINT GetWindowsDirectoryA(LPSTR buffer, UINT size);
    UINT GetTempFileNameA(LPCSTR directory, LPCSTR prefix, UINT unique, LPSTR tempFile);
    BOOL MoveFileExA(LPCSTR existing, LPCSTR replacement, DWORD flags);
    BOOL DeleteFileA(LPCSTR path);

private:
    struct OpenFile {
        std::string path; // lower case
        DWORD access;
        std::size_t position;
        DWORD share;
    };
    struct FileHold {
        std::string path; // lower case
        DWORD access;
        DWORD share;
    };

    // Whether an open of `path` (lower case) with this access and sharing
    // agrees with every open handle on it, here and elsewhere.
    bool SharingAllows(const std::string& path, DWORD access, DWORD share) const;

    SimHandles& m_handles;
    std::string m_windowsDirectory = "C:\\windows";
    std::map<std::string, Bytes> m_files; // by lower-case path
    std::map<std::uintptr_t, OpenFile> m_fileHandles;
    DWORD m_fileWriteError = 0;
    bool m_shortWrites = false;
    bool m_corruptWrites = false;
    int m_fileRewrites = 0;
    int m_fileMoves = 0;
    UINT m_lastTempNumber = 0;
    std::vector<FileHold> m_fileHoldsElsewhere;
};

} // namespace kv::sim
