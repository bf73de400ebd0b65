// The simulated machine's files, named mutexes, executable resources,
// signature check, service manager and the port device a running service
// makes.

#include "tests/sim/simulated_device_system.h"

#include <softpub.h>
#include <wintrust.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace kv::sim {
using namespace detail;
namespace {

// The macro expands to a brace initializer, so IsEqualGUID needs a real object to compare against.
const GUID kVerifyV2 = WINTRUST_ACTION_GENERIC_VERIFY_V2;

} // namespace

// Mutexes.

SimMutex& SimulatedDeviceSystem::Mutex(const std::string& name) {
    // Creates the entry on first mention. An entry alone does not make the mutex openable;
    // OpenMutexA goes by its exists flag.
    return m_mutexes[Lower(name)];
}

// Works on the simulated clock: with m_now at 1000, a hold of 200 ends at 1200. INFINITE sets a
// flag instead, because no deadline could express it.
void SimulatedDeviceSystem::HoldMutexElsewhere(const std::string& name, DWORD milliseconds) {
    SimMutex& mutex = Mutex(name);
    mutex.exists = true;
    if (milliseconds == INFINITE) {
        mutex.heldElsewhereForever = true;
    } else {
        mutex.heldElsewhereUntil = m_now + milliseconds;
    }
}

bool SimulatedDeviceSystem::OwnsMutex(const std::string& name) const {
    // Uses find rather than Mutex, so asking about an unknown name adds no entry.
    const auto found = m_mutexes.find(Lower(name));
    return found != m_mutexes.end() && found->second.ownership > 0;
}

HANDLE SimulatedDeviceSystem::OpenMutexA(DWORD access, BOOL, LPCSTR name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SimMutex& mutex = Mutex(name);
    mutex.lastOpenAccess = access;
    if (!mutex.exists) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    const std::uintptr_t token = m_handles.Next();
    m_mutexHandles[token] = OpenNamed{Lower(name), access};
    return reinterpret_cast<HANDLE>(token);
}

HANDLE SimulatedDeviceSystem::CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SimMutex& mutex = Mutex(name);
    if (mutex.createError != 0) {
        SetLastError(mutex.createError);
        return nullptr;
    }
    const bool existed = mutex.exists;
    mutex.exists = true;
    const std::uintptr_t token = m_handles.Next();
    m_mutexHandles[token] = OpenNamed{Lower(name), MUTEX_ALL_ACCESS};
    if (initialOwner && !existed) {
        ++mutex.ownership;
    }
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return reinterpret_cast<HANDLE>(token);
}

// Settles the wait at once, without real time passing. Missing access comes first, then a scripted
// error, then abandonment, then a hold elsewhere; otherwise the mutex is granted. When ownership
// is already above zero, the last two are skipped, so a nested wait succeeds.
DWORD SimulatedDeviceSystem::WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    const auto open = m_mutexHandles.find(Token(handle));
    if (open == m_mutexHandles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    SimMutex& mutex = m_mutexes[open->second.name];
    DWORD result = WAIT_OBJECT_0;
    if ((open->second.access & SYNCHRONIZE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        result = WAIT_FAILED;
    } else if (mutex.waitError != 0) {
        SetLastError(mutex.waitError);
        result = WAIT_FAILED;
    } else if (mutex.ownership == 0 && mutex.abandoned) {
        // Abandonment is reported once. The caller still gains ownership, as with a real abandoned
        // mutex, and must release it.
        mutex.abandoned = false;
        result = WAIT_ABANDONED;
    } else if (mutex.ownership == 0 &&
               (mutex.heldElsewhereForever || mutex.heldElsewhereUntil > m_now)) {
        // Under an endless hold the deadline may lie behind m_now and this unsigned difference
        // wraps. The tests below therefore check heldElsewhereForever before they use it.
        const DWORD remaining = mutex.heldElsewhereUntil - m_now;
        if (milliseconds == INFINITE && mutex.heldElsewhereForever) {
            // A real process would hang here for good; the simulation notes
            // it as a failed wait so that the test can see it.
            mutex.waits.push_back(SimWait{milliseconds, WAIT_FAILED});
            SetLastError(ERROR_POSSIBLE_DEADLOCK);
            return WAIT_FAILED;
        }
        // With the clock at 1000 and a hold until 1200, a wait of 50 times out and leaves the
        // clock at 1050. A wait of 200 or more gets the mutex with the clock at 1200.
        if (mutex.heldElsewhereForever || milliseconds < remaining) {
            m_now += milliseconds;
            result = WAIT_TIMEOUT;
        } else {
            m_now = mutex.heldElsewhereUntil;
        }
    }
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
        // Counts nested waits; each one needs its own ReleaseMutex before the mutex is free again.
        ++mutex.ownership;
    }
    mutex.waits.push_back(SimWait{milliseconds, result});
    return result;
}

BOOL SimulatedDeviceSystem::ReleaseMutex(HANDLE handle) {
    const auto open = m_mutexHandles.find(Token(handle));
    if (open == m_mutexHandles.end()) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    SimMutex& mutex = m_mutexes[open->second.name];
    if ((open->second.access & MUTEX_MODIFY_STATE) == 0) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    if (mutex.ownership == 0) {
        return Fail(ERROR_NOT_OWNER);
    }
    // The callback runs only when the last nested ownership ends. The count is already zero by
    // then, so the callback finds the mutex free.
    if (--mutex.ownership == 0 && mutex.neighbour) {
        mutex.neighbour();
    }
    return TRUE;
}

// Files.

bool SimulatedDeviceSystem::InWindowsDirectory(const std::string& path) const {
    // The added backslash keeps a sibling out: C:\WINDOWS2\a does not count as lying in
    // C:\WINDOWS.
    const std::string prefix = Lower(m_windowsDirectory) + "\\";
    return Lower(path).rfind(prefix, 0) == 0;
}

void SimulatedDeviceSystem::PutFile(const std::string& path, Bytes content) {
    // Places the content directly, ignoring sharing holds, the scripted write error and the
    // rewrite counter.
    m_files[Lower(path)] = std::move(content);
}

// Null means that the file is absent; an empty file gives a pointer to empty content.
const Bytes* SimulatedDeviceSystem::FileAt(const std::string& path) const {
    const auto found = m_files.find(Lower(path));
    return found == m_files.end() ? nullptr : &found->second;
}

void SimulatedDeviceSystem::HoldFileElsewhere(const std::string& path, DWORD access, DWORD share) {
    // The hold weighs in SharingAllows like an open handle, but it has no token, so CloseHandle
    // cannot end it.
    m_fileHoldsElsewhere.push_back(FileHold{Lower(path), access, share});
}

std::vector<std::string> SimulatedDeviceSystem::FilePaths() const {
    std::vector<std::string> paths;
    for (const auto& file : m_files) {
        // The paths come back in lower case, as they are stored, not as the caller first wrote
        // them.
        paths.push_back(file.first);
    }
    return paths;
}

namespace {

// Two opens of one file agree when each shares what the other uses.
bool SharesAgree(DWORD access, DWORD share, DWORD otherAccess, DWORD otherShare) {
    // Maps a share flag to the access rights that need it. The default branch stands for
    // FILE_SHARE_DELETE, the only other flag in the loop below.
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
    // Both directions must hold. A reader that shares only reading conflicts with an open
    // GENERIC_WRITE handle, even if that handle shares everything, because the reader does not
    // allow the writing.
    for (const DWORD flag : {FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE}) {
        if ((uses(access, flag) && (otherShare & flag) == 0) ||
            (uses(otherAccess, flag) && (share & flag) == 0)) {
            return false;
        }
    }
    return true;
}

} // namespace

// The path must already be in lower case, since it is compared directly with stored keys.
bool SimulatedDeviceSystem::SharingAllows(const std::string& path, DWORD access,
                                          DWORD share) const {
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

HANDLE SimulatedDeviceSystem::CreateSimFile(const std::string& path, DWORD access, DWORD share,
                                            DWORD disposition) {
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
    if (disposition == CREATE_ALWAYS && m_fileWriteError != 0) {
        SetLastError(m_fileWriteError);
        return INVALID_HANDLE_VALUE;
    }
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

// Picks an unused name and creates the empty file, as the Windows call does when unique is 0.
// Other values of unique are refused.
UINT SimulatedDeviceSystem::GetTempFileNameA(LPCSTR directory, LPCSTR prefix, UINT unique,
                                             LPSTR tempFile) {
    if (!directory || !prefix || !tempFile || unique != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string folder = directory;
    // InWindowsDirectory wants a backslash after the directory name, so a dummy file name is
    // added. This lets the Windows directory itself pass as the folder.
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
        // Keeps 16 bits of the counter. After 0xFFFF comes 0, which the loop skips because a
        // return value of 0 means failure; the next number is 1.
        number = ++m_lastTempNumber & 0xFFFF;
        char hex[8] = {};
        std::snprintf(hex, sizeof(hex), "%X", number);
        // At most three characters of the prefix are used: "driver" with number 0x1A gives
        // dri1A.TMP.
        name = folder + "\\" + std::string(prefix).substr(0, 3) + hex + ".TMP";
    } while (number == 0 || FileAt(name) != nullptr);
    // The buffer is taken to hold MAX_PATH characters including the terminator, so the longest
    // name that fits has MAX_PATH - 1.
    if (name.size() >= MAX_PATH) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    // Creating the file reserves the name; the next call finds it through FileAt and moves on.
    m_files[Lower(name)].clear();
    std::memcpy(tempFile, name.c_str(), name.size() + 1);
    return number;
}

// Makes its checks before touching m_files, so a refused move leaves both files unchanged.
BOOL SimulatedDeviceSystem::MoveFileExA(LPCSTR existing, LPCSTR replacement, DWORD flags) {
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
    // The move itself shares everything, so what can refuse it is another open of the file that
    // lacks FILE_SHARE_DELETE.
    if (!SharingAllows(from, DELETE, kAllShare)) {
        return Fail(ERROR_SHARING_VIOLATION);
    }
    // A target in use gives ERROR_ACCESS_DENIED, where a source in use gives
    // ERROR_SHARING_VIOLATION, so the caller can tell the two apart.
    if (replaces && !SharingAllows(to, DELETE, kAllShare)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    // Moving a file onto itself must skip this step, because the erase would remove the only
    // entry. It still counts as a move.
    if (from != to) {
        m_files[to] = std::move(m_files[from]);
        m_files.erase(from);
    }
    ++m_fileMoves;
    return TRUE;
}

BOOL SimulatedDeviceSystem::DeleteFileA(LPCSTR path) {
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
    // An open handle blocks the deletion unless it was opened with FILE_SHARE_DELETE.
    if (!SharingAllows(key, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
        return Fail(ERROR_SHARING_VIOLATION);
    }
    m_files.erase(key);
    return TRUE;
}

BOOL SimulatedDeviceSystem::ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read,
                                     LPOVERLAPPED) {
    const auto open = m_fileHandles.find(Token(file));
    if (open == m_fileHandles.end()) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if ((open->second.access & GENERIC_READ) == 0) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    const Bytes& bytes = m_files[open->second.path];
    // The position can lie past the end if another handle has rewritten the file. With 10 bytes
    // and position 16, min gives 10 and left is 0 instead of a wrapped huge number.
    const std::size_t left = bytes.size() - std::min(bytes.size(), open->second.position);
    const DWORD count = static_cast<DWORD>(std::min<std::size_t>(left, toRead));
    if (count != 0) {
        std::memcpy(buffer, bytes.data() + open->second.position, count);
    }
    // At the end of the file count is 0 and the call still succeeds, which is how ReadFile signals
    // the end.
    open->second.position += count;
    if (read) {
        *read = count;
    }
    return TRUE;
}

BOOL SimulatedDeviceSystem::WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
                                      LPOVERLAPPED) {
    const auto open = m_fileHandles.find(Token(file));
    if (open == m_fileHandles.end()) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if ((open->second.access & GENERIC_WRITE) == 0) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    // With m_shortWrites set, a write of 100 bytes stores 99 and still returns TRUE; the caller
    // can notice only through the written count.
    const DWORD count = (m_shortWrites && toWrite > 0) ? toWrite - 1 : toWrite;
    Bytes& bytes = m_files[open->second.path];
    const auto* from = static_cast<const std::uint8_t*>(buffer);
    // The file grows but never shrinks here: 3 bytes at position 4 leave a 10-byte file at 10,
    // while 5 bytes at position 8 make it 13.
    bytes.resize(std::max(bytes.size(), open->second.position + count));
    std::copy(from, from + count,
              bytes.begin() + static_cast<std::ptrdiff_t>(open->second.position));
    if (m_corruptWrites && count > 0) {
        // Flips bits in the last byte written while reporting the full count, so only reading the
        // file back reveals the damage.
        bytes[open->second.position + count - 1] ^= 0x5A;
    }
    open->second.position += count;
    if (written) {
        *written = count;
    }
    return TRUE;
}

DWORD SimulatedDeviceSystem::GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    const auto open = m_fileHandles.find(Token(file));
    if (open == m_fileHandles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_FILE_SIZE;
    }
    // The high half is always 0, as the simulated sizes are reported in one DWORD.
    if (sizeHigh) {
        *sizeHigh = 0;
    }
    return static_cast<DWORD>(m_files[open->second.path].size());
}

UINT SimulatedDeviceSystem::GetWindowsDirectoryA(LPSTR buffer, UINT size) {
    const UINT length = static_cast<UINT>(m_windowsDirectory.size());
    // The buffer needs room for the terminator. For C:\WINDOWS, 10 characters long, a size of 10
    // returns 11 and copies nothing, while a size of 11 copies the path and returns 10. A result
    // below size thus means success.
    if (!buffer || size <= length) {
        return length + 1;
    }
    std::memcpy(buffer, m_windowsDirectory.c_str(), length + 1);
    return length;
}

bool SimulatedDeviceSystem::CloseOwnHandle(HANDLE handle) {
    const std::uintptr_t token = Token(handle);
    // Stops at the first map that knows the token. Closing a mutex handle does not lower the
    // ownership count, so OwnsMutex still reports a mutex that was closed without a release.
    return m_fileHandles.erase(token) != 0 || m_portHandles.erase(token) != 0 ||
           m_mutexHandles.erase(token) != 0;
}

// The port device.

HANDLE SimulatedDeviceSystem::OpenPortDevice(const std::string& path, DWORD share) {
    const std::string device = Lower(path);
    const bool present = std::any_of(m_services.begin(), m_services.end(), [&](const auto& entry) {
        return entry.second.running && Lower(entry.second.device) == device;
    });
    if (!present) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const bool openHere = std::any_of(m_portHandles.begin(), m_portHandles.end(),
                                      [&](const auto& entry) { return entry.second == device; });
    if (m_portHeldElsewhere || (openHere && share == 0)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    ++m_portDeviceOpens;
    const std::uintptr_t token = m_handles.Next();
    m_portHandles[token] = device;
    return reinterpret_cast<HANDLE>(token);
}

// Resources and the signature check.

void SimulatedDeviceSystem::SetExecutableResource(WORD id, const std::string& type, Bytes bytes) {
    m_resources.push_back(Resource{id, Upper(type), std::move(bytes)});
}

HRSRC SimulatedDeviceSystem::FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
    // Only the executable's own resources exist here.
    if (module != nullptr || !IS_INTRESOURCE(name) || !type || IS_INTRESOURCE(type)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    // An integer resource name carries the id in the pointer value itself, as MAKEINTRESOURCE
    // builds it.
    const WORD id = static_cast<WORD>(reinterpret_cast<std::uintptr_t>(name));
    for (std::size_t i = 0; i < m_resources.size(); ++i) {
        if (m_resources[i].id == id && m_resources[i].type == Upper(type)) {
            // The handle encodes the index, so nothing needs to be stored: index 2 gives 0x7010.
            // The base keeps index 0 from looking like a null handle.
            return reinterpret_cast<HRSRC>(0x7000 + i * 8);
        }
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

HGLOBAL SimulatedDeviceSystem::LoadResource(HMODULE module, HRSRC resource) {
    // Reverses the encoding of FindResourceA: 0x7010 gives index 2, which is returned as 0x9010. A
    // handle below the base wraps in this subtraction, so the next test rejects it explicitly.
    const std::size_t index = (Token(resource) - 0x7000) / 8;
    if (module != nullptr || Token(resource) < 0x7000 || index >= m_resources.size()) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HGLOBAL>(0x9000 + index * 8);
}

LPVOID SimulatedDeviceSystem::LockResource(HGLOBAL data) {
    const std::size_t index = (Token(data) - 0x9000) / 8;
    if (Token(data) < 0x9000 || index >= m_resources.size()) {
        return nullptr;
    }
    // The pointer leads straight into the stored resource, which the simulation owns; the caller
    // must not free it.
    return m_resources[index].bytes.data();
}

DWORD SimulatedDeviceSystem::SizeofResource(HMODULE module, HRSRC resource) {
    const std::size_t index = (Token(resource) - 0x7000) / 8;
    if (module != nullptr || Token(resource) < 0x7000 || index >= m_resources.size()) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    return static_cast<DWORD>(m_resources[index].bytes.size());
}

// The verdict is the return value, not the last error. Each call is counted first, including those
// with unusable arguments.
LONG SimulatedDeviceSystem::WinVerifyTrust(HWND, GUID* action, LPVOID data) {
    ++m_trustChecks;
    const auto* trust = static_cast<const WINTRUST_DATA*>(data);
    if (!action || !IsEqualGUID(*action, kVerifyV2) || !trust ||
        trust->cbStruct != sizeof(WINTRUST_DATA) || trust->dwUnionChoice != WTD_CHOICE_FILE ||
        !trust->pFile || !trust->pFile->pcwszFilePath) {
        return TRUST_E_PROVIDER_UNKNOWN;
    }
    // A host must never see a trust dialog.
    if (trust->dwUIChoice != WTD_UI_NONE) {
        return TRUST_E_SUBJECT_NOT_TRUSTED;
    }
    // The files are keyed by narrow strings, so the wide path is converted before the lookup.
    char path[MAX_PATH] = {};
    WideCharToMultiByte(CP_ACP, 0, trust->pFile->pcwszFilePath, -1, path, MAX_PATH, nullptr,
                        nullptr);
    const Bytes* file = FileAt(path);
    if (!file) {
        return static_cast<LONG>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    }
    // Trust follows the content, not the path: a copy of trusted bytes passes under another name,
    // and a single changed byte fails.
    const bool signedImage =
        std::find(m_trusted.begin(), m_trusted.end(), *file) != m_trusted.end();
    return signedImage ? ERROR_SUCCESS : TRUST_E_NOSIGNATURE;
}

DWORD SimulatedDeviceSystem::GetVersion() {
    return m_version;
}

BOOL SimulatedDeviceSystem::IsWow64Process(HANDLE, PBOOL wow64) {
    if (!wow64) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *wow64 = m_wow64;
    return TRUE;
}

// The service manager.

SimService& SimulatedDeviceSystem::AddService(const std::string& name, SimService service) {
    // Replaces an existing service of the same name. The returned reference lets the caller adjust
    // the stored entry.
    return m_services[Lower(name)] = std::move(service);
}

SimService* SimulatedDeviceSystem::Service(const std::string& name) {
    const auto found = m_services.find(Lower(name));
    return found == m_services.end() ? nullptr : &found->second;
}

// Turns a service handle into its service for the calls below, with the last error set when the
// handle is refused. A manager handle has an empty name and counts as invalid here, and each bit
// of right must have been granted at the open.
SimService* SimulatedDeviceSystem::ServiceOf(SC_HANDLE handle, DWORD right) {
    const auto open = m_serviceHandles.find(Token(handle));
    if (open == m_serviceHandles.end() || open->second.name.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((open->second.access & right) != right) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return Service(open->second.name);
}

SC_HANDLE SimulatedDeviceSystem::OpenSCManagerA(LPCSTR machine, LPCSTR, DWORD access) {
    ++m_serviceCalls;
    if (access == SC_MANAGER_ALL_ACCESS) {
        ++m_allAccessRequests;
    }
    if (m_managerError != 0 || machine != nullptr) {
        SetLastError(m_managerError != 0 ? m_managerError : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const std::uintptr_t token = m_handles.Next();
    m_serviceHandles[token] = OpenNamed{"", access};
    return reinterpret_cast<SC_HANDLE>(token);
}

SC_HANDLE SimulatedDeviceSystem::CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR,
                                                DWORD access, DWORD serviceType, DWORD startType,
                                                DWORD errorControl, LPCSTR binaryPath, LPCSTR,
                                                LPDWORD, LPCSTR, LPCSTR, LPCSTR) {
    ++m_serviceCalls;
    if (access == SERVICE_ALL_ACCESS) {
        ++m_allAccessRequests;
    }
    const auto open = m_serviceHandles.find(Token(manager));
    if (open == m_serviceHandles.end() || !open->second.name.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((open->second.access & SC_MANAGER_CREATE_SERVICE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (!name || !binaryPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (SimService* existing = Service(name)) {
        SetLastError(existing->markedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE
                                               : ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    SimService service;
    service.binaryPath = binaryPath;
    service.serviceType = serviceType;
    service.startType = startType;
    service.errorControl = errorControl;
    service.onStart = m_newServiceStart;
    service.openHandles = 1;
    m_services[Lower(name)] = service;
    ++m_servicesCreated;
    const std::uintptr_t token = m_handles.Next();
    m_serviceHandles[token] = OpenNamed{Lower(name), access};
    return reinterpret_cast<SC_HANDLE>(token);
}

SC_HANDLE SimulatedDeviceSystem::OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access) {
    ++m_serviceCalls;
    if (access == SERVICE_ALL_ACCESS) {
        ++m_allAccessRequests;
    }
    const auto open = m_serviceHandles.find(Token(manager));
    if (open == m_serviceHandles.end() || !open->second.name.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    SimService* service = name ? Service(name) : nullptr;
    if (!service) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    ++service->openHandles;
    const std::uintptr_t token = m_handles.Next();
    m_serviceHandles[token] = OpenNamed{Lower(name), access};
    return reinterpret_cast<SC_HANDLE>(token);
}

BOOL SimulatedDeviceSystem::QueryServiceConfigA(SC_HANDLE handle, LPQUERY_SERVICE_CONFIGA config,
                                                DWORD bufferSize, LPDWORD bytesNeeded) {
    ++m_serviceCalls;
    SimService* service = ServiceOf(handle, SERVICE_QUERY_CONFIG);
    if (!service) {
        return FALSE;
    }
    const std::string& binary = service->binaryPath;
    // The 3 extra bytes are the terminator of the path and two zeros for the shared empty string.
    // A path of 20 characters needs the structure plus 23 bytes.
    const DWORD needed = static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIGA) + binary.size() + 3);
    if (bytesNeeded) {
        *bytesNeeded = needed;
    }
    // The needed size is already reported at this point, so a caller can ask with a null buffer
    // first and call again with enough room.
    if (!config || bufferSize < needed) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memset(config, 0, needed);
    // The strings sit behind the structure in the caller's buffer, so the pointers in config are
    // good only as long as that buffer.
    char* strings = reinterpret_cast<char*>(config + 1);
    std::memcpy(strings, binary.c_str(), binary.size() + 1);
    // The memset left two zeros here, which also makes a valid empty list for lpDependencies, a
    // field that ends with a double zero.
    char* empty = strings + binary.size() + 1;
    config->dwServiceType = service->serviceType;
    config->dwStartType = service->startType;
    config->dwErrorControl = service->errorControl;
    config->lpBinaryPathName = strings;
    config->lpLoadOrderGroup = empty;
    config->lpDependencies = empty;
    config->lpServiceStartName = empty;
    config->lpDisplayName = empty;
    return TRUE;
}

BOOL SimulatedDeviceSystem::StartServiceA(SC_HANDLE handle, DWORD, LPCSTR*) {
    ++m_serviceCalls;
    SimService* service = ServiceOf(handle, SERVICE_START);
    if (!service) {
        return FALSE;
    }
    if (service->running) {
        return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    }
    if (service->markedForDelete) {
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    }
    // Runs after the checks but before the path and the outcome are read, so changes it makes to
    // the service take effect in this start. It must not remove the service, which is still used
    // below.
    if (m_beforeStart) {
        m_beforeStart();
    }
    m_startedBinaries.push_back(service->binaryPath);
    switch (service->onStart) {
    case SimStart::Works:
        service->running = true;
        return TRUE;
    case SimStart::Fails:
        return Fail(service->startError);
    // The start reports success but running stays false, so the port device does not appear.
    case SimStart::StartsAndDies:
        return TRUE;
    }
    return TRUE;
}

BOOL SimulatedDeviceSystem::ControlService(SC_HANDLE handle, DWORD control,
                                           LPSERVICE_STATUS status) {
    ++m_serviceCalls;
    SimService* service = ServiceOf(handle, SERVICE_STOP);
    if (!service) {
        return FALSE;
    }
    if (control != SERVICE_CONTROL_STOP || !status) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::memset(status, 0, sizeof(*status));
    status->dwServiceType = service->serviceType;
    if (!service->running) {
        // The status is filled in even though the call fails, so the caller can still read the
        // stopped state.
        status->dwCurrentState = SERVICE_STOPPED;
        return Fail(ERROR_SERVICE_NOT_ACTIVE);
    }
    service->running = false;
    status->dwCurrentState = SERVICE_STOPPED;
    return TRUE;
}

BOOL SimulatedDeviceSystem::DeleteService(SC_HANDLE handle) {
    ++m_serviceCalls;
    SimService* service = ServiceOf(handle, DELETE);
    if (!service) {
        return FALSE;
    }
    if (service->markedForDelete) {
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    }
    // Only marks the service; the entry and its running state remain until CloseServiceHandle
    // drops the last handle.
    service->markedForDelete = true;
    ++m_servicesDeleted;
    return TRUE;
}

BOOL SimulatedDeviceSystem::CloseServiceHandle(SC_HANDLE handle) {
    ++m_serviceCalls;
    const auto open = m_serviceHandles.find(Token(handle));
    if (open == m_serviceHandles.end()) {
        m_handles.NoteForeignRelease();
        return Fail(ERROR_INVALID_HANDLE);
    }
    const std::string name = open->second.name;
    m_serviceHandles.erase(open);
    if (name.empty()) {
        return TRUE;
    }
    SimService* service = Service(name);
    if (service && --service->openHandles <= 0 && service->markedForDelete) {
        m_services.erase(name);
    }
    return TRUE;
}

} // namespace kv::sim
