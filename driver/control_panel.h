#pragma once

#include <windows.h>

class KorvanASIO2;

// The dialog procedure of the control panel (dialog 102). The driver whose
// fields it shows and sets is the one RunControlPanel was given, for as long
// as that driver lives.
INT_PTR CALLBACK ControlPanelDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Refreshes the number fields for `ms` at `rate` and saves "BufferSize".
void UpdateBufferSizeText(HWND window, DWORD ms, DWORD rate);

// How a modal run of the dialog ended.
enum class ControlPanelEnd {
    NotShown,   // another dialog was open, or the dialog could not be created
    Closed,     // OK or Cancel: the host is to be told
    DriverGone, // the driver object was destroyed while the dialog showed
};

// Shows the dialog modally for `driver`, owned by `owner` when that is a
// window. Returns once the dialog has ended; on DriverGone `driver` must not
// be touched any more.
ControlPanelEnd RunControlPanel(KorvanASIO2* driver, HWND owner);

// A member of the driver object: its destruction ends a dialog still showing
// that object, and from then on the dialog leaves the object alone.
class ControlPanelLink {
public:
    explicit ControlPanelLink(KorvanASIO2* owner) : m_owner(owner) {}
    ~ControlPanelLink();
    // From here on the dialog leaves the object alone; one it shows ends.
    // Waits for a message of the dialog that uses the object now.
    void Sever();
    ControlPanelLink(const ControlPanelLink&) = delete;
    ControlPanelLink& operator=(const ControlPanelLink&) = delete;

private:
    KorvanASIO2* const m_owner;
};
