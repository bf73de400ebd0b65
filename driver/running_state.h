#pragma once

#include <windows.h>

#include <atomic>

#include "platform/unique_handle.h"

// What start makes and stop ends: the streaming thread, the module reference
// it holds, and what the thread and the host's calls share about it: whether
// it is to go on, the event that wakes it for a stop, and its answer to the
// start that made it.
//
// It lives for the time of the host's buffers but is not a part of them: a
// thread that outlived its bounded join (a host blocking in its callback)
// still uses this state, so its owner keeps it until the thread is joined,
// and destroys it only then or on the thread itself. The destructor asks for
// a stop and joins (bounded) as a last line; it never waits for itself.
class RunningState {
public:
    RunningState();
    ~RunningState();
    RunningState(const RunningState&) = delete;
    RunningState& operator=(const RunningState&) = delete;

    // Whether the events were made; a state without them never starts.
    bool Ready() const { return m_stop && m_answered; }
    // Runs `entry(parameter)` on a new thread that keeps the module holding
    // `entry` loaded until its last instruction: the entry ends with
    // FreeLibraryAndExitThread(Module(), ...). False, and nothing runs,
    // when the reference or the thread could not be had.
    bool Launch(LPTHREAD_START_ROUTINE entry, void* parameter);
    HMODULE Module() const { return m_module; }

    // Whether the thread is to go on: set by Launch, cleared by a stop and
    // as the thread ends.
    bool Started() const { return m_started.load() != 0; }
    // Clears the flag and wakes the thread; true when it was set.
    bool RequestStop();
    HANDLE StopEvent() const { return m_stop.Get(); }

    // The thread's first words: from here on OnThread() knows it, also
    // before Launch has noted the id (the host may be called at once).
    void ThreadBegins() { m_threadId.store(GetCurrentThreadId()); }
    // The thread tells a waiting start whether the streams run.
    void AnswerStart(bool running);
    // 1 when the streams run, -1 when nothing can run, 0 when the thread has
    // not said so within `timeoutMs`.
    int WaitForStartAnswer(DWORD timeoutMs) const;
    // The thread's last words: not started any more, and a start still
    // waiting is told that nothing runs.
    void ThreadEnds();

    // Waits at most `timeoutMs` for the thread; true once it has ended (or
    // never ran). False on the thread itself, which cannot wait for itself.
    bool Join(DWORD timeoutMs);
    bool Running() const;
    bool OnThread() const { return m_threadId.load() == GetCurrentThreadId(); }

private:
    kv::UniqueHandle m_thread;
    std::atomic<DWORD> m_threadId{0};
    HMODULE m_module = nullptr;
    std::atomic<int> m_started{0};
    kv::UniqueHandle m_stop;
    kv::UniqueHandle m_answered;
    std::atomic<int> m_answer{0};
};
