; The Windows installer: server.exe and client.exe in Program Files\VESK-Shell, Start-menu
; shortcuts for both, the client started at logon for the installing user (a choice, on by
; default; /NOAUTOSTART leaves it out; /SERVER=<address> makes that start connect to a server),
; an uninstaller registered under Add/Remove Programs, and silent mode (/S).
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
; The exit code of an installer refusing its command line, as the programs' own.
!define EXIT_BAD_COMMAND_LINE 2
; The longest /SERVER= address: the option as a whole has to fit in one of the installer's strings.
!define /math SERVER_MOST ${NSIS_MAX_STRLEN} - 9

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"
!include "WinMessages.nsh"

Name "${PRODUCT} ${VERSION}"
; What the logon start adds after -tray: " -server <the address as one argument>", or nothing.
Var ServerArgument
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
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\client.exe" -tray$ServerArgument'
SectionEnd

; Why the address in $R0 cannot go on the logon start's command line, in $R1 ("" when it can).
; A ':' before an '@' (other than a scheme's "://") is a login with a password: every user of the
; machine can read a command line, and the client refuses one there anyway.
Function ServerAddressProblem
  StrCpy $R1 ""
  StrCpy $R5 0
  StrLen $R2 $R0
  StrCpy $R3 0
  ${DoWhile} $R3 < $R2
    StrCpy $R4 $R0 1 $R3
    ${If} $R4 == '"'
      StrCpy $R1 "The server address $R0 holds a double quote, which cannot be passed to the client on its command line."
      Return
    ${ElseIf} $R4 == ":"
      IntOp $R6 $R3 + 1
      StrCpy $R6 $R0 2 $R6
      ${IfThen} $R6 != "//" ${|} StrCpy $R5 1 ${|}
    ${ElseIf} $R4 == "@"
      ${If} $R5 == 1
        StrCpy $R1 "The server address holds a password (user:password@host). A password never goes on a command line, which every user of this computer can read: give /SERVER= the address without it, and type the password once in the client's page, which keeps it in the Credential Manager."
        Return
      ${EndIf}
    ${EndIf}
    IntOp $R3 $R3 + 1
  ${Loop}
FunctionEnd

; The address in $R0 as one command-line argument, in $R1: in double quotes, with the backslashes
; before the closing quote doubled so that they do not escape it.
Function QuotedArgument
  StrCpy $R1 $R0
  StrCpy $R2 $R0
  ${Do}
    StrCpy $R3 $R2 1 -1
    ${IfThen} $R3 != "\" ${|} ${ExitDo} ${|}
    StrCpy $R1 "$R1\"
    StrCpy $R2 $R2 -1
  ${Loop}
  StrCpy $R1 '"$R1"'
FunctionEnd

; The -server argument of the logon start an earlier install wrote (it is always the last), so
; that an update without /SERVER= keeps the fleet's server.
Function KeptServerArgument
  StrCpy $ServerArgument ""
  ReadRegStr $R0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  StrLen $R2 $R0
  StrCpy $R3 0
  ${DoWhile} $R3 < $R2
    StrCpy $R4 $R0 9 $R3
    ${If} $R4 == " -server "
      IntOp $R3 $R3 + 9
      StrCpy $R9 $R0 "" $R3
      ; Checked again without its quotes: a value edited by hand to hold a password is dropped.
      StrCpy $R0 $R9
      StrCpy $R5 $R9 1
      ${If} $R5 == '"'
        StrCpy $R0 $R9 -1 1
      ${EndIf}
      Call ServerAddressProblem
      ${IfThen} $R1 == "" ${|} StrCpy $ServerArgument " -server $R9" ${|}
      Return
    ${EndIf}
    IntOp $R3 $R3 + 1
  ${Loop}
FunctionEnd

; The value of the last /SERVER= option in $R0, with $R7 1 when there is one (else 0) and $R6
; its length. The command line is split as Windows splits the client's (CommandLineToArgvW), so
; the address is one argument whatever slashes or quotes it holds; GetOptions would end it at
; its first "/".
Function ServerOption
  StrCpy $R0 ""
  StrCpy $R6 0
  StrCpy $R7 0
  System::Call 'kernel32::GetCommandLineW() p .R1'
  System::Call 'shell32::CommandLineToArgvW(p R1, *i .R8) p .R9'
  ${If} $R9 P= 0
    Return
  ${EndIf}
  StrCpy $R3 1
  ${DoWhile} $R3 < $R8
    IntPtrOp $R4 $R3 * ${NSIS_PTR_SIZE}
    IntPtrOp $R4 $R9 + $R4
    System::Call '*$R4(p .R5)'
    System::Call 'kernel32::lstrlenW(p R5) i .R2'
    System::Call 'kernel32::lstrcpynW(w .R4, p R5, i ${NSIS_MAX_STRLEN}) p'
    StrCpy $R5 $R4 8
    ${If} $R5 == "/SERVER="
      StrCpy $R0 $R4 "" 8
      IntOp $R6 $R2 - 8
      StrCpy $R7 1
    ${EndIf}
    IntOp $R3 $R3 + 1
  ${Loop}
  System::Call 'kernel32::LocalFree(p R9) p'
FunctionEnd

; /NOAUTOSTART on the command line leaves the logon start out (for silent installs).
; /SERVER=<address> gives the logon start "-server <address>"; without it an update keeps the
; earlier install's, and an empty /SERVER= drops it. An address the logon start cannot carry
; stops the installer before anything is changed, with exit code 2.
Function .onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NOAUTOSTART" $1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecAutostart}
  ${EndIf}
  Call ServerOption
  ${If} $R7 == 0
    Call KeptServerArgument
  ${ElseIf} $R0 == ""
    StrCpy $ServerArgument ""
  ${Else}
    ${If} $R6 > ${SERVER_MOST}
      StrCpy $R1 "The server address is longer than the installer takes (${SERVER_MOST} characters)."
    ${Else}
      Call ServerAddressProblem
    ${EndIf}
    ${If} $R1 != ""
      MessageBox MB_OK|MB_ICONSTOP "$R1" /SD IDOK
      SetErrorLevel ${EXIT_BAD_COMMAND_LINE}
      Quit
    ${EndIf}
    Call QuotedArgument
    StrCpy $ServerArgument " -server $R1"
  ${EndIf}
FunctionEnd

; Everything the installer put down, and nothing else: the programs' logs and web view data in
; the user's local application data stay.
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
