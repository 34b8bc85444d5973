; The Windows installer: server.exe and client.exe in Program Files\VESK-Shell, Start-menu
; shortcuts for both, the client started at logon for the installing user (a choice, on by
; default; /NOAUTOSTART leaves it out), an uninstaller registered under Add/Remove Programs, and
; silent mode (/S).
; Built by build-installer.sh: makensis -DVERSION=<x.y.z> -DBINDIR=<folder with the .exe files>
;   -DOUTFILE=<installer path> installer.nsi
; A 64-bit installer for 64-bit programs: it sees the 64-bit Program Files folder and registry.
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel admin

!ifndef VERSION | BINDIR | OUTFILE
  !error "VERSION, BINDIR and OUTFILE must be defined"
!endif

!define PRODUCT "VESK Shell"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VESK-Shell"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "VESK-Shell Client"
!define MENU_FOLDER "$SMPROGRAMS\${PRODUCT}"
; The client's tray window and its menu's 退出 command.
!define TRAY_CLASS "VESKClientTrayWindow"
!define TRAY_EXIT_COMMAND 1003

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"
!include "WinMessages.nsh"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\VESK-Shell"
; A later install finds the folder of the earlier one.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "LegalCopyright" "2026 The VESK Shell developers; Apache License 2.0"

!define MUI_ICON "${__FILEDIR__}\..\vesk.ico"
!define MUI_UNICON "${__FILEDIR__}\..\vesk.ico"
!define MUI_COMPONENTSPAGE_NODESC
; The project's licence, shown before anything is chosen (a silent install skips it).
!insertmacro MUI_PAGE_LICENSE "${__FILEDIR__}\..\..\LICENSE"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; A running program's file cannot be overwritten, but it can be moved aside: an update leaves the
; running copy going until it ends, and the moved file is removed at the next restart.
!macro MoveAside NAME
  Delete "$INSTDIR\${NAME}.old"
  ${If} ${FileExists} "$INSTDIR\${NAME}"
    Delete "$INSTDIR\${NAME}"
    ${If} ${FileExists} "$INSTDIR\${NAME}"
      Rename "$INSTDIR\${NAME}" "$INSTDIR\${NAME}.old"
      Delete /REBOOTOK "$INSTDIR\${NAME}.old"
    ${EndIf}
  ${EndIf}
!macroend

Section "!${PRODUCT}" SecProgram
  SectionIn RO
  SetOutPath "$INSTDIR"
  !insertmacro MoveAside "server.exe"
  !insertmacro MoveAside "client.exe"
  File "${BINDIR}\server.exe"
  File "${BINDIR}\client.exe"
  File "/oname=LICENSE.txt" "${__FILEDIR__}\..\..\LICENSE"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Shortcuts for every user of the machine, as the programs are installed for all of them.
  SetShellVarContext all
  CreateDirectory "${MENU_FOLDER}"
  CreateShortcut "${MENU_FOLDER}\VESK Shell Server Console.lnk" "$INSTDIR\server.exe" "" "$INSTDIR\server.exe" 0
  CreateShortcut "${MENU_FOLDER}\VESK Shell Client.lnk" "$INSTDIR\client.exe" "" "$INSTDIR\client.exe" 0
  SetShellVarContext current

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The VESK Shell developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\client.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" 12000

  ; An update without the logon start takes away the one an earlier install made.
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
SectionEnd

Section "Start the client at logon" SecAutostart
  ; For the account the installer runs as (with UAC elevation by another account's password,
  ; that account): the client and its tray icon come up at every logon, the window hidden until
  ; the icon (or a start from the menu) shows it.
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\client.exe" -tray'
SectionEnd

; Everything the installer put down, and nothing else: the programs' logs and web view data in
; the user's local application data stay.
; /NOAUTOSTART on the command line leaves the logon start out (for silent installs).
Function .onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NOAUTOSTART" $1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecAutostart}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ; The user's running client quits as its tray menu's 退出 makes it, so that its file can go now.
  FindWindow $0 "${TRAY_CLASS}"
  ${If} $0 <> 0
    SendMessage $0 ${WM_COMMAND} ${TRAY_EXIT_COMMAND} 0 /TIMEOUT=2000
    ; Up to 5 s for it to go.
    StrCpy $1 0
    ${DoWhile} $0 <> 0
      ${IfThen} $1 >= 50 ${|} ${ExitDo} ${|}
      Sleep 100
      FindWindow $0 "${TRAY_CLASS}"
      IntOp $1 $1 + 1
    ${Loop}
    ; The window goes as the process ends; give the system a moment to release its file.
    Sleep 500
  ${EndIf}
  Delete /REBOOTOK "$INSTDIR\server.exe.old"
  Delete /REBOOTOK "$INSTDIR\client.exe.old"
  Delete /REBOOTOK "$INSTDIR\server.exe"
  Delete /REBOOTOK "$INSTDIR\client.exe"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  ; The web engine's data, made beside client.exe when it ran with the right to write there.
  RMDir /r "$INSTDIR\webview2-data"
  RMDir /REBOOTOK "$INSTDIR"

  SetShellVarContext all
  Delete "${MENU_FOLDER}\VESK Shell Server Console.lnk"
  Delete "${MENU_FOLDER}\VESK Shell Client.lnk"
  RMDir "${MENU_FOLDER}"
  SetShellVarContext current

  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
