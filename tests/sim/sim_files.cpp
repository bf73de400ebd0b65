/*
 * Keeps a file system in memory: contents sit in a map under lower-case paths, and open handles
 * refer to them by that path, each with its own position, access and share mode. Creating, moving
 * and deleting check the arguments first, then the failures a test has set, then sharing against
 * open handles and outside holds, and change the map only after that. Reads and writes go through
 * a handle and look the content up again on each call.
 */
#include "tests/sim/sim_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kv::sim {
using namespace detail;

bool SimFiles::InWindowsDirectory(const std::string& path) const {
    // The closing backslash keeps out neighbours: below C:\Windows, C:\Windows2\a does not match,
    // and neither does C:\Windows itself.
    const std::string prefix = Lower(m_windowsDirectory) + "\\";
    return Lower(path).rfind(prefix, 0) == 0;
}

void SimFiles::PutFile(const std::string& path, Bytes content) {
    m_files[Lower(path)] = std::move(content);
}

// Null means no such file; an empty file gives a valid pointer. The pointer leads into the map and
// is dead once the file is deleted or moved away.
const Bytes* SimFiles::FileAt(const std::string& path) const {
    const auto found = m_files.find(Lower(path));
    return found == m_files.end() ? nullptr : &found->second;
}

// Such a hold counts in SharingAllows like an open handle, but it has no handle, so Close cannot
// end it.
void SimFiles::HoldFileElsewhere(const std::string& path, DWORD access, DWORD share) {
    m_fileHoldsElsewhere.push_back(FileHold{Lower(path), access, share});
}

std::vector<std::string> SimFiles::FilePaths() const {
    std::vector<std::string> paths;
    for (const auto& file : m_files) {
        paths.push_back(file.first);
    }
    return paths;
}

namespace {

// Two opens of one file agree when each shares what the other uses.
bool SharesAgree(DWORD access, DWORD share, DWORD otherAccess, DWORD otherShare) {
    auto uses = [](DWORD rights, DWORD shareFlag) {
        switch (shareFlag) {
        case FILE_SHARE_READ:
            return (rights & (GENERIC_READ | FILE_READ_DATA)) != 0;
        case FILE_SHARE_WRITE:
            return (rights & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
        default:
            return (rights & DELETE) != 0;
        }
    };
    for (const DWORD flag : {FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE}) {
        // Both directions must pass. A reader sharing only reads clashes with an open writer even
        // if that writer shares everything, because the reader does not allow writing.
        if ((uses(access, flag) && (otherShare & flag) == 0) ||
            (uses(otherAccess, flag) && (share & flag) == 0)) {
            return false;
        }
    }
    return true;
}

} // namespace

// Paths are compared as they stand, so the caller must pass the name already through Lower.
bool SimFiles::SharingAllows(const std::string& path, DWORD access, DWORD share) const {
    for (const auto& open : m_fileHandles) {
        if (open.second.path == path &&
            !SharesAgree(access, share, open.second.access, open.second.share)) {
            return false;
        }
    }
    for (const FileHold& hold : m_fileHoldsElsewhere) {
        if (hold.path == path && !SharesAgree(access, share, hold.access, hold.share)) {
            return false;
        }
    }
    return true;
}

HANDLE SimFiles::Create(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
    const std::string key = Lower(path);
    const bool exists = m_files.find(key) != m_files.end();
    if (disposition != OPEN_EXISTING && disposition != CREATE_ALWAYS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (disposition == OPEN_EXISTING && !exists) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The set write error stops only creation; opening an existing file still works.
    if (disposition == CREATE_ALWAYS && m_fileWriteError != 0) {
        SetLastError(m_fileWriteError);
        return INVALID_HANDLE_VALUE;
    }
    // This has to come before the content is cleared, or a refused open would still empty the
    // file.
    if (exists && !SharingAllows(key, access, share)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    if (disposition == CREATE_ALWAYS) {
        m_files[key].clear();
        ++m_fileRewrites;
    }
    const std::uintptr_t token = m_handles.Next();
    m_fileHandles[token] = OpenFile{key, access, 0, share};
    return reinterpret_cast<HANDLE>(token);
}

UINT SimFiles::GetTempFileNameA(LPCSTR directory, LPCSTR prefix, UINT unique, LPSTR tempFile) {
    if (!directory || !prefix || !tempFile || unique != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string folder = directory;
    // InWindowsDirectory wants something below the directory, so a made-up name is added to let
    // the Windows directory itself pass as the folder.
    if (!InWindowsDirectory(folder + "\\x")) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    if (m_fileWriteError != 0) {
        SetLastError(m_fileWriteError);
        return 0;
    }
    std::string name;
    UINT number = 0;
    do {
        // The number stays within 16 bits, and 0 is skipped because returning it means failure.
        // Names already taken are skipped too.
        number = ++m_lastTempNumber & 0xFFFF;
        char hex[8] = {};
        std::snprintf(hex, sizeof(hex), "%X", number);
        // At most three characters of the prefix are used: "korv" with number 26 gives
        // "kor1A.TMP".
        name = folder + "\\" + std::string(prefix).substr(0, 3) + hex + ".TMP";
    } while (number == 0 || FileAt(name) != nullptr);
    if (name.size() >= MAX_PATH) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    // The empty file is created at once, which reserves the name against the next call.
    m_files[Lower(name)].clear();
    std::memcpy(tempFile, name.c_str(), name.size() + 1);
    return number;
}

BOOL SimFiles::MoveFileExA(LPCSTR existing, LPCSTR replacement, DWORD flags) {
    if (!existing || !replacement || !InWindowsDirectory(existing) ||
        !InWindowsDirectory(replacement)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::string from = Lower(existing);
    const std::string to = Lower(replacement);
    if (FileAt(from) == nullptr) {
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    if (m_fileWriteError != 0) {
        return Fail(m_fileWriteError);
    }
    const bool replaces = FileAt(to) != nullptr;
    if (replaces && (flags & MOVEFILE_REPLACE_EXISTING) == 0) {
        return Fail(ERROR_ALREADY_EXISTS);
    }
    // A rename opens both names for deletion.
    constexpr DWORD kAllShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // A single handle or hold on the source that does not share deletion blocks the move. The same
    // clash on the target gives a different error below.
    if (!SharingAllows(from, DELETE, kAllShare)) {
        return Fail(ERROR_SHARING_VIOLATION);
    }
    if (replaces && !SharingAllows(to, DELETE, kAllShare)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    // Moving a file onto itself must skip this, since the erase would remove its only entry. It
    // still counts as a move.
    if (from != to) {
        m_files[to] = std::move(m_files[from]);
        m_files.erase(from);
    }
    ++m_fileMoves;
    return TRUE;
}

BOOL SimFiles::DeleteFileA(LPCSTR path) {
    if (!path || !InWindowsDirectory(path)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::string key = Lower(path);
    if (FileAt(key) == nullptr) {
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    if (m_fileWriteError != 0) {
        return Fail(m_fileWriteError);
    }
    // An open handle does not block deletion as long as it shares it.
    if (!SharingAllows(key, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
        return Fail(ERROR_SHARING_VIOLATION);
    }
    m_files.erase(key);
    return TRUE;
}

BOOL SimFiles::ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED) {
    const auto open = m_fileHandles.find(Token(file));
    if (open == m_fileHandles.end()) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if ((open->second.access & GENERIC_READ) == 0) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    const Bytes& bytes = m_files[open->second.path];
    // The position can lie past the end when another open has emptied the file; the min keeps the
    // subtraction from wrapping. With 10 bytes, position 4 and 20 asked for, 6 are read. At the
    // end the call succeeds with a count of 0.
    const std::size_t left = bytes.size() - std::min(bytes.size(), open->second.position);
    const DWORD count = static_cast<DWORD>(std::min<std::size_t>(left, toRead));
    if (count != 0) {
        std::memcpy(buffer, bytes.data() + open->second.position, count);
    }
    open->second.position += count;
    if (read) {
        *read = count;
    }
    return TRUE;
}

BOOL SimFiles::WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
                         LPOVERLAPPED) {
    const auto open = m_fileHandles.find(Token(file));
    if (open == m_fileHandles.end()) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if ((open->second.access & GENERIC_WRITE) == 0) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    // A short write still returns TRUE; only the written count, one less than asked, tells the
    // caller.
    const DWORD count = (m_shortWrites && toWrite > 0) ? toWrite - 1 : toWrite;
    Bytes& bytes = m_files[open->second.path];
    const auto* from = static_cast<const std::uint8_t*>(buffer);
    // The content grows when needed but never shrinks, so writing over the start keeps the old
    // tail. A gap before the position is filled with zeros.
    bytes.resize(std::max(bytes.size(), open->second.position + count));
    std::copy(from, from + count,
              bytes.begin() + static_cast<std::ptrdiff_t>(open->second.position));
    if (m_corruptWrites && count > 0) {
        // The last byte written is changed while the call reports full success, so only reading
        // the file back reveals it.
        bytes[open->second.position + count - 1] ^= 0x5A;
    }
    open->second.position += count;
    if (written) {
        *written = count;
    }
    return TRUE;
}

DWORD SimFiles::GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    const auto open = m_fileHandles.find(Token(file));
    if (open == m_fileHandles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_FILE_SIZE;
    }
    if (sizeHigh) {
        *sizeHigh = 0;
    }
    return static_cast<DWORD>(m_files[open->second.path].size());
}

UINT SimFiles::GetWindowsDirectoryA(LPSTR buffer, UINT size) {
    const UINT length = static_cast<UINT>(m_windowsDirectory.size());
    // Too small a buffer is left untouched and the result counts the terminator; on success it
    // does not. For C:\Windows, a size of 10 returns 11, and a size of 11 returns 10.
    if (!buffer || size <= length) {
        return length + 1;
    }
    std::memcpy(buffer, m_windowsDirectory.c_str(), length + 1);
    return length;
}

int SimFiles::OpenHandles() const {
    return static_cast<int>(m_fileHandles.size());
}

// Dropping the entry also ends its share mode's hold on the file. False means the handle is not an
// open file here, as on a second close.
bool SimFiles::Close(HANDLE handle) {
    return m_fileHandles.erase(Token(handle)) != 0;
}

} // namespace kv::sim
