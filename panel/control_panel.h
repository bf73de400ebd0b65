#pragma once

#include <windows.h>

#include "panel/panel_driver.h"

// The dialog procedure of the control panel (dialog 102). The driver whose
// fields it shows and sets is the one RunControlPanel was given, for as long
// as that driver lives.
INT_PTR CALLBACK ControlPanelDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// How a modal run of the dialog ended.
enum class ControlPanelEnd {
    NotShown,   // another dialog was open, or the dialog could not be created
    Closed,     // OK or Cancel: the host is to be told
    DriverGone, // the driver object was destroyed while the dialog showed
};

// Shows the dialog modally for `driver`, owned by `window` when that is a
// window. `owner` is the object whose ControlPanelLink ends the run; it and
// `driver` are not touched once its link was severed. Returns once the
// dialog has ended; on DriverGone the owner must not be touched any more.
ControlPanelEnd RunControlPanel(kv::panel::PanelDriver& driver, const void* owner, HWND window);

// A member of the driver object: its destruction ends a dialog still showing
// that object, and from then on the dialog leaves the object alone.
class ControlPanelLink {
public:
    explicit ControlPanelLink(const void* owner) : m_owner(owner) {}
    ~ControlPanelLink();
    // From here on the dialog leaves the object alone; one it shows ends.
    // Waits for a message of the dialog that uses the object now.
    void Sever();
    ControlPanelLink(const ControlPanelLink&) = delete;
    ControlPanelLink& operator=(const ControlPanelLink&) = delete;

private:
    const void* const m_owner;
};
