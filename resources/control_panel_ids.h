#pragma once

// Dialog 102 and its controls, shared by the resource script and the code
// that drives the dialog. Plain defines: the resource compiler reads them too.

#define IDD_CONTROLPANEL 102

#define IDC_BUFFER_SLIDER 1000
#define IDC_MS_FIELD 1001
#define IDC_SAMPLES_FIELD 1002
#define IDC_DSD_FIELD 1003
#define IDC_LEFT_SAMPLES 1004
#define IDC_RIGHT_SAMPLES 1005
#define IDC_PCM_LABEL 1006
#define IDC_MS_HEADLINE 1007
#define IDC_SAMPLES_HEADLINE 1008
#define IDC_LEFT_MS 1009
#define IDC_RIGHT_MS 1010
#define IDC_DSD_LABEL 1011
#define IDC_MODE_LABEL 1012
