#pragma once

// `kvhost panel [driver]`: what a host's "ASIO settings" button does. Opens
// the driver's control panel with buffers created, reports the messages the
// driver sends when it closes, and on a reset request re-creates the driver
// to show the buffer size it now offers.
int RunPanelCommand(const char* wanted);
