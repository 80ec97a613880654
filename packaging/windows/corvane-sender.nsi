; The Windows installer of Corvane Sender: per user (no administrator rights), under the user's local programs
; folder, with a Start-menu entry, an entry in Apps & Features, and a page for the three settings that the
; program reads from the environment at start: WS_URL, TOKEN and ROOM, kept in the user's environment
; (HKCU\Environment). Built by the `installer` target of cmake/packaging.cmake:
;   makensis -DVERSION=x.y.z -DFILES=files.nsh -DICON=app.ico -DOUTFILE=setup.exe corvane-sender.nsi
;
; Silent use (a team's deployment):
;   setup.exe /S [/WS_URL=wss://host/ws] [/TOKEN=secret] [/ROOM=123456] [/D=C:\path\to\folder]
;   uninstall.exe /S [/REMOVESETTINGS]
; Arguments are split as Windows splits any program's: quote a value that holds spaces (/TOKEN="a b"). An
; option left out keeps what is set; an empty value removes the variable, so the program uses its built-in
; default. Only /REMOVESETTINGS makes the uninstaller remove the three variables too.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include MUI2.nsh
!include nsDialogs.nsh
!include WinMessages.nsh

!include "${FILES}"

!define PRODUCT "Corvane Sender"
!define PUBLISHER "Corvane"
!define EXE "corvane-sender.exe"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvaneSender"
!define WINDOW_CLASS "CorvaneSenderWindow"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Corvane"
; An upgrade goes where the last install went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Corvane"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

Var WsUrl
Var Token
Var Room
; Which of the three to write: all of them after the settings page; in silent mode only those given.
Var SetWsUrl
Var SetToken
Var SetRoom
Var UrlField
Var TokenField
Var RoomField
Var RemoveSettings
Var RemoveBox

!insertmacro MUI_PAGE_WELCOME
Page custom SettingsPage SettingsLeave
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram
!insertmacro MUI_PAGE_FINISH

UninstPage custom un.RemovePage un.RemoveLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; Looks for an argument that starts with the given text (e.g. "/WS_URL=", case-insensitive) and returns the rest
; of it; sets the error flag when there is none. The command line is split as Windows splits it for any
; program, so /TOKEN="a b" and "/TOKEN=a b" both give a b, and a URL's slashes stay in its value.
!macro CORVANE_GET_ARG_FUNCTION PREFIX
Function ${PREFIX}GetArg
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  StrLen $6 $0
  System::Call 'kernel32::GetCommandLineW() p .r1'
  System::Call 'shell32::CommandLineToArgvW(p r1, *i 0 r2) p .r3'
  StrCpy $1 1
  StrCpy $5 ""
  ${If} $3 P<> 0
    ${DoWhile} $1 < $2
      IntPtrOp $4 $1 * ${NSIS_PTR_SIZE}
      IntPtrOp $4 $3 + $4
      System::Call '*$4(p .r4)'
      System::Call 'kernel32::lstrcpynW(w .r4, p r4, i ${NSIS_MAX_STRLEN})'
      StrCpy $5 $4 $6
      ${If} $5 == $0
        StrCpy $5 $4 "" $6
        StrCpy $5 "found:$5"
        ${Break}
      ${EndIf}
      StrCpy $5 ""
      IntOp $1 $1 + 1
    ${Loop}
    System::Call 'kernel32::LocalFree(p r3)'
  ${EndIf}
  ClearErrors
  ${If} $5 == ""
    StrCpy $0 ""
    SetErrors
  ${Else}
    StrCpy $0 $5 "" 6
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd
!macroend
!insertmacro CORVANE_GET_ARG_FUNCTION ""
!insertmacro CORVANE_GET_ARG_FUNCTION "un."

; What is set: the user's own value first, else what this process inherited (a machine-wide value).
!macro CORVANE_READ_SETTING NAME VAR
  ClearErrors
  ReadRegStr ${VAR} HKCU "Environment" "${NAME}"
  ${If} ${Errors}
    ReadEnvStr ${VAR} "${NAME}"
  ${EndIf}
!macroend

; The command line's value, when given, replaces what is set and is written.
!macro CORVANE_ARG_SETTING NAME VAR FLAG
  Push "/${NAME}="
  Call GetArg
  Pop $0
  ${IfNot} ${Errors}
    StrCpy ${VAR} $0
    StrCpy ${FLAG} 1
  ${EndIf}
!macroend

; An empty value removes the variable: the program then uses its built-in default rather than an empty text.
!macro CORVANE_WRITE_SETTING NAME VAR FLAG
  ${If} ${FLAG} == 1
    ${If} ${VAR} == ""
      DeleteRegValue HKCU "Environment" "${NAME}"
    ${Else}
      WriteRegStr HKCU "Environment" "${NAME}" ${VAR}
    ${EndIf}
  ${EndIf}
!macroend

!macro CORVANE_BROADCAST_ENVIRONMENT
  ; Explorer re-reads the user's environment, so programs started from then on see the change.
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
!macroend

Function .onInit
  StrCpy $SetWsUrl 0
  StrCpy $SetToken 0
  StrCpy $SetRoom 0
  !insertmacro CORVANE_READ_SETTING "WS_URL" $WsUrl
  !insertmacro CORVANE_READ_SETTING "TOKEN" $Token
  !insertmacro CORVANE_READ_SETTING "ROOM" $Room
  !insertmacro CORVANE_ARG_SETTING "WS_URL" $WsUrl $SetWsUrl
  !insertmacro CORVANE_ARG_SETTING "TOKEN" $Token $SetToken
  !insertmacro CORVANE_ARG_SETTING "ROOM" $Room $SetRoom
FunctionEnd

Function SettingsPage
  !insertmacro MUI_HEADER_TEXT "Relay settings" "Where ${PRODUCT} sends, and under which room."
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 30u "${PRODUCT} reads these each time it starts. They are kept in your user's \
    environment as WS_URL, TOKEN and ROOM. Leave a field empty for the built-in default."
  Pop $0
  ${NSD_CreateLabel} 0 40u 30% 12u "Relay address:"
  Pop $0
  ${NSD_CreateText} 30% 38u 70% 13u $WsUrl
  Pop $UrlField
  ${NSD_CreateLabel} 30% 52u 70% 10u "e.g. wss://relay.example.org/ws"
  Pop $0
  ${NSD_CreateLabel} 0 70u 30% 12u "Access token:"
  Pop $0
  ${NSD_CreatePassword} 30% 68u 70% 13u $Token
  Pop $TokenField
  ${NSD_CreateLabel} 0 90u 30% 12u "Room:"
  Pop $0
  ${NSD_CreateText} 30% 88u 30% 13u $Room
  Pop $RoomField
  ${NSD_SetFocus} $UrlField
  nsDialogs::Show
FunctionEnd

Function SettingsLeave
  ${NSD_GetText} $UrlField $WsUrl
  ${NSD_GetText} $TokenField $Token
  ${NSD_GetText} $RoomField $Room
  StrCpy $SetWsUrl 1
  StrCpy $SetToken 1
  StrCpy $SetRoom 1
FunctionEnd

Section "Install"
  ; A running copy holds its .exe open; upgrading under it would fail half-way.
  running:
  FindWindow $0 "${WINDOW_CLASS}"
  ${If} $0 != 0
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is running. Close it, then click Retry." \
      /SD IDCANCEL IDRETRY running
    SetErrorLevel 2
    Quit
  ${EndIf}

  !insertmacro CORVANE_INSTALL_FILES
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" ${CORVANE_INSTALLED_KB}
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

  !insertmacro CORVANE_WRITE_SETTING "WS_URL" $WsUrl $SetWsUrl
  !insertmacro CORVANE_WRITE_SETTING "TOKEN" $Token $SetToken
  !insertmacro CORVANE_WRITE_SETTING "ROOM" $Room $SetRoom
  !insertmacro CORVANE_BROADCAST_ENVIRONMENT
SectionEnd

; Started from here, the program inherits this installer's environment, which predates the page: give it the
; values just written.
!macro CORVANE_PASS_SETTING NAME VAR FLAG
  ${If} ${FLAG} == 1
    ${If} ${VAR} == ""
      System::Call 'kernel32::SetEnvironmentVariable(w "${NAME}", p 0)'
    ${Else}
      Push ${VAR}
      System::Call 'kernel32::SetEnvironmentVariable(w "${NAME}", w s)'
    ${EndIf}
  ${EndIf}
!macroend

Function StartProgram
  !insertmacro CORVANE_PASS_SETTING "WS_URL" $WsUrl $SetWsUrl
  !insertmacro CORVANE_PASS_SETTING "TOKEN" $Token $SetToken
  !insertmacro CORVANE_PASS_SETTING "ROOM" $Room $SetRoom
  Exec '"$INSTDIR\${EXE}"'
FunctionEnd

Function un.onInit
  StrCpy $RemoveSettings 0
  Push "/REMOVESETTINGS"
  Call un.GetArg
  Pop $0
  ${IfNot} ${Errors}
  ${AndIf} $0 == ""
    StrCpy $RemoveSettings 1
  ${EndIf}
FunctionEnd

Function un.RemovePage
  !insertmacro MUI_HEADER_TEXT "Uninstall ${PRODUCT}" "Remove ${PRODUCT} from $INSTDIR."
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 24u "${PRODUCT} will be removed from your computer. Its settings stay in your \
    environment unless you tick the box."
  Pop $0
  ${NSD_CreateCheckbox} 0 34u 100% 12u "Also remove the relay address, token and room (WS_URL, TOKEN, ROOM)"
  Pop $RemoveBox
  ${If} $RemoveSettings == 1
    ${NSD_Check} $RemoveBox
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function un.RemoveLeave
  ${NSD_GetState} $RemoveBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $RemoveSettings 1
  ${Else}
    StrCpy $RemoveSettings 0
  ${EndIf}
FunctionEnd

Section "Uninstall"
  running:
  FindWindow $0 "${WINDOW_CLASS}"
  ${If} $0 != 0
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is running. Close it, then click Retry." \
      /SD IDCANCEL IDRETRY running
    SetErrorLevel 2
    Quit
  ${EndIf}

  !insertmacro CORVANE_UNINSTALL_FILES
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${If} $RemoveSettings == 1
    DeleteRegValue HKCU "Environment" "WS_URL"
    DeleteRegValue HKCU "Environment" "TOKEN"
    DeleteRegValue HKCU "Environment" "ROOM"
    !insertmacro CORVANE_BROADCAST_ENVIRONMENT
  ${EndIf}
SectionEnd
