; The Korvan ASIO installer: both drivers (64-bit KVHDASIO64.dll and the
; host tool into the 64-bit Program Files, 32-bit KVHDASIO.dll into the 32-bit
; one), each registered by the regsvr32 of its own architecture, for all users.
;
; Built by the `installer` target: makensis -DVERSION=x.y.z -DBIN64=<dir>
; -DBIN32=<dir> -DOUTFILE=<file> KorvanASIO.nsi
;
; Silent: setup /S installs or upgrades; uninstall /S removes it and keeps the
; per-user settings, uninstall /S /REMOVESETTINGS removes those too.

Unicode true
SetCompressor /SOLID lzma

!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "x64.nsh"

!ifndef VERSION | BIN64 | BIN32 | OUTFILE
  !error "VERSION, BIN64, BIN32 and OUTFILE must be defined"
!endif

!define PRODUCT "Korvan ASIO"
!define PUBLISHER "Korvan"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvan ASIO"
!define SETTINGS_KEY "SOFTWARE\Korvan\Korvan ASIO"
!define FOLDER "Korvan\Korvan ASIO"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
InstallDir "$PROGRAMFILES64\${FOLDER}"
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Copyright Korvan"

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var Dir32

; Both drivers go to the machine for every user: only an administrator can
; write Program Files and HKLM.
!macro RequireAdmin
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_OK|MB_ICONSTOP "Installing or removing ${PRODUCT} needs an administrator account." /SD IDOK
    SetErrorLevel 740
    Quit
  ${EndIf}
!macroend

Function .onInit
  !insertmacro RequireAdmin
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} needs 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
  StrCpy $Dir32 "$PROGRAMFILES32\${FOLDER}"
FunctionEnd

Function un.onInit
  !insertmacro RequireAdmin
  SetRegView 64
  SetShellVarContext all
  StrCpy $Dir32 "$PROGRAMFILES32\${FOLDER}"
FunctionEnd

; regsvr32 of one architecture on one DLL; $R0 is regsvr32's exit code.
!macro RunRegsvr32 SYSTEM_DIR ARGS DLL
  ${DisableX64FSRedirection}
  ClearErrors
  ExecWait '"$WINDIR\${SYSTEM_DIR}\regsvr32.exe" /s ${ARGS} "${DLL}"' $R0
  ${IfThen} ${Errors} ${|} StrCpy $R0 "not started" ${|}
  ${EnableX64FSRedirection}
!macroend

; Everything this run put in place goes again: the registrations, the files,
; the uninstall entry. The per-user settings are not touched.
!macro RemoveInstall
  !insertmacro RunRegsvr32 "System32" "/u" "$INSTDIR\KVHDASIO64.dll"
  !insertmacro RunRegsvr32 "SysWOW64" "/u" "$Dir32\KVHDASIO.dll"
  Delete /REBOOTOK "$INSTDIR\KVHDASIO64.dll"
  Delete "$INSTDIR\KVHDASIO64.dll.new"
  Delete "$INSTDIR\kvhost.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  RMDir "$PROGRAMFILES64\Korvan"
  Delete /REBOOTOK "$Dir32\KVHDASIO.dll"
  Delete "$Dir32\KVHDASIO.dll.new"
  RMDir "$Dir32"
  RMDir "$PROGRAMFILES32\Korvan"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
!macroend

Function RollBack
  ; The install's folders cannot go while one is the working directory.
  SetOutPath "$TEMP"
  !insertmacro RemoveInstall
FunctionEnd

; Puts <dir>\<name>.new in the place of <dir>\<name>. A DLL that a running
; host has loaded cannot be replaced: the user closes it and retries, or the
; replacement waits for the next restart (silent installs choose that).
; Input: $R1 the target path.
Function ReplaceFile
  retry:
  ClearErrors
  Delete "$R1"
  ${If} ${FileExists} "$R1"
    MessageBox MB_ABORTRETRYIGNORE|MB_ICONEXCLAMATION \
      "$R1 is in use by a running program, probably an audio application.$\r$\n$\r$\nClose it and choose Retry, choose Ignore to replace the file when Windows restarts, or Abort to stop." \
      /SD IDIGNORE IDRETRY retry IDIGNORE later
    DetailPrint "Stopped: $R1 is in use."
    Call RollBack
    Abort "$R1 is in use."
    later:
    Rename /REBOOTOK "$R1.new" "$R1"
    DetailPrint "$R1 is replaced when Windows restarts."
  ${Else}
    Rename "$R1.new" "$R1"
  ${EndIf}
FunctionEnd

Function RegisterOrRollBack
  ; $R2 the label of the architecture, $R1 the DLL; $R0 the exit code.
  ${If} $R0 != 0
    MessageBox MB_OK|MB_ICONSTOP "Registering the $R2 driver $R1 failed (regsvr32: $R0). Nothing is left installed." /SD IDOK
    DetailPrint "Registering $R1 failed: $R0"
    Call RollBack
    SetErrorLevel 3
    Abort "Registering $R1 failed."
  ${EndIf}
  DetailPrint "Registered $R1"
FunctionEnd

Section "Korvan ASIO"
  SetOutPath "$INSTDIR"
  File "/oname=KVHDASIO64.dll.new" "${BIN64}\KVHDASIO64.dll"
  StrCpy $R1 "$INSTDIR\KVHDASIO64.dll"
  Call ReplaceFile
  File "${BIN64}\kvhost.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetOutPath "$Dir32"
  File "/oname=KVHDASIO.dll.new" "${BIN32}\KVHDASIO.dll"
  StrCpy $R1 "$Dir32\KVHDASIO.dll"
  Call ReplaceFile

  !insertmacro RunRegsvr32 "System32" "" "$INSTDIR\KVHDASIO64.dll"
  StrCpy $R1 "$INSTDIR\KVHDASIO64.dll"
  StrCpy $R2 "64-bit"
  Call RegisterOrRollBack
  !insertmacro RunRegsvr32 "SysWOW64" "" "$Dir32\KVHDASIO.dll"
  StrCpy $R1 "$Dir32\KVHDASIO.dll"
  StrCpy $R2 "32-bit"
  Call RegisterOrRollBack

  ; Add/Remove Programs.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  ${GetSize} "$Dir32" "/S=0K" $3 $1 $2
  IntOp $0 $0 + $3
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  !insertmacro RemoveInstall
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVESETTINGS" $1
  ${IfNot} ${Errors}
    DeleteRegKey HKCU "${SETTINGS_KEY}"
  ${ElseIfNot} ${Silent}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "Also remove your ${PRODUCT} settings (buffer size, sample rate)?" IDNO keep
    DeleteRegKey HKCU "${SETTINGS_KEY}"
    keep:
  ${EndIf}
SectionEnd
