; The Windows installer: per user, no administrator rights (the manifest asks
; for none), in Serbian, a Start menu entry, an entry among the installed apps
; and an uninstaller that removes exactly the files the setup wrote and keeps
; the user's settings unless told to remove them. Built by scripts/build-windows
; (scripts/lib/installer.sh), which makes the two file lists from dist/:
;
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.0.0 -DVIVERSION=1.0.0.0 -DFILES=lists -DOUTFILE=setup.exe installer.nsi
;
; Command line of the setup program, besides NSIS's own /S and /D=:
;   /SERVER=https://...   the service address for a first installation; an
;                         existing settings file is never changed
; and of the uninstaller:
;   /PURGE                also remove the settings, logs and sealed secrets
;   /UPGRADE              (the setup's own) remove the program's files only,
;                         before a newer setup puts its own in their place
;
; The setup goes only into an empty folder or into an earlier installation of
; ours (its marker file): a folder of another program, RUV's above all, may
; hold files with our names, which Windows takes as the same whatever their
; letter case. A copy of the program that runs is asked to end first
; ("qor_sync --quit") and started again afterwards.
Unicode true
ManifestDPIAware true
!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"

!define APPNAME "QOR Sync Manager"
!define UNINSTKEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QORSyncManager"
!define RUNKEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define SETTINGSDIR "$LOCALAPPDATA\QOR Sync Manager"
; Says that a folder is an installation of ours.
!define MARKER "QORSyncManager.install"

; Exit codes of "qor_sync --quit".
!define QUIT_ENDED 3
!define QUIT_STILL_RUNNING 4

Name "${APPNAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\QOR Sync Manager"
InstallDirRegKey HKCU "${UNINSTKEY}" "InstallLocation"
RequestExecutionLevel user
SetCompressor /SOLID lzma
BrandingText "${APPNAME} ${VERSION}"

!define MUI_ICON "${__FILEDIR__}\..\..\app\assets\tray_icon.ico"
!define MUI_UNICON "${__FILEDIR__}\..\..\app\assets\tray_icon.ico"
!define MUI_ABORTWARNING
!define MUI_UNABORTWARNING

!define MUI_WELCOMEPAGE_TEXT "Ovaj vodič instalira program ${APPNAME} ${VERSION} na ovaj računar, za vaš korisnički nalog.$\r$\n$\r$\nAko je ${APPNAME} već instaliran, biće zamenjen novom verzijom. Program koji radi biće zatvoren i ponovo pokrenut; podešavanja, prijava računara i dnevnik ostaju.$\r$\n$\r$\n$_CLICK"
!insertmacro MUI_PAGE_WELCOME
!define MUI_DIRECTORYPAGE_TEXT_TOP "Program se instalira u prazan folder ili u folder ranije instalacije programa ${APPNAME}. Folder drugog programa (na primer folder programa RUV) se ne može izabrati.$\r$\n$\r$\n$_CLICK"
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!define MUI_FINISHPAGE_NOAUTOCLOSE
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "Program ${APPNAME} je instaliran.$\r$\n$\r$\nPritisnite „Kraj“ da zatvorite ovaj vodič."
!define MUI_FINISHPAGE_RUN "$INSTDIR\qor_sync.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Pokreni ${APPNAME}"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!define MUI_UNFINISHPAGE_NOAUTOCLOSE
!insertmacro MUI_UNPAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "Program ${APPNAME} je uklonjen sa ovog računara.$\r$\n$\r$\nPritisnite „Kraj“ da zatvorite ovaj vodič."
!insertmacro MUI_UNPAGE_FINISH

!insertmacro MUI_LANGUAGE "SerbianLatin"

VIProductVersion "${VIVERSION}"
VIAddVersionKey "ProductName" "${APPNAME}"
VIAddVersionKey "FileDescription" "${APPNAME} – instalacija"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "QOR"

Var ServerUrl
; 1 when a copy of the program ran before the files were replaced.
Var WasRunning
; 1 in an uninstaller that a newer setup runs (/UPGRADE).
Var Upgrade

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${APPNAME} radi samo na 64-bitnom Windows-u." /SD IDOK
    Abort
  ${EndIf}
  SetShellVarContext current
  Call ReadServerOption
  ; Without pages nobody can choose another folder: refuse before anything is written.
  ${If} ${Silent}
    Call CheckTarget
    ${If} $R0 != ""
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

; $R0: why $INSTDIR cannot take the program, or "" when it can.
Function CheckTarget
  StrCpy $R0 ""
  ${If} ${FileExists} "$INSTDIR\${MARKER}"
    Return
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\QOR_SYNC.EXE"
  ${OrIf} ${FileExists} "$INSTDIR\DATA\*.*"
    StrCpy $R0 "U folderu $INSTDIR je program RUV ili drugi program (QOR_SYNC.EXE, folder DATA). ${APPNAME} se ne instalira u tuđi folder, da ne bi zamenio ili obrisao njegove fajlove.$\r$\n$\r$\nIzaberite prazan folder ili folder ranije instalacije programa ${APPNAME}."
    Return
  ${EndIf}
  ClearErrors
  FindFirst $R1 $R2 "$INSTDIR\*.*"
  ${DoUntil} ${Errors}
    ${If} $R2 != "."
    ${AndIf} $R2 != ".."
    ${AndIf} $R2 != ""
      StrCpy $R0 "Folder $INSTDIR nije prazan, a nije ni folder ranije instalacije programa ${APPNAME}. U tuđi folder se program ne instalira, da ne bi zamenio ili obrisao fajlove drugog programa.$\r$\n$\r$\nIzaberite prazan folder ili folder ranije instalacije."
      ${Break}
    ${EndIf}
    ClearErrors
    FindNext $R1 $R2
  ${Loop}
  FindClose $R1
FunctionEnd

Function DirectoryLeave
  Call CheckTarget
  ${If} $R0 != ""
    MessageBox MB_ICONEXCLAMATION|MB_OK "$R0"
    Abort
  ${EndIf}
FunctionEnd

; The address of /SERVER=, checked before anything is installed: only an
; https:// address made of characters that need no escaping in JSON.
Function ReadServerOption
  ; Not GetOptions: it ends a value at its first "/", and an address has several.
  ${GetParameters} $0
  StrCpy $1 ""
  StrLen $3 $0
  StrCpy $4 0
  ${DoWhile} $4 < $3
    StrCpy $5 $0 8 $4
    ${If} $5 == "/SERVER="
      IntOp $4 $4 + 8
      StrCpy $1 $0 "" $4
      ${Break}
    ${EndIf}
    IntOp $4 $4 + 1
  ${Loop}
  ; The value ends at the next blank.
  StrLen $3 $1
  StrCpy $4 0
  ${DoWhile} $4 < $3
    StrCpy $5 $1 1 $4
    ${If} $5 == " "
      StrCpy $1 $1 $4
      ${Break}
    ${EndIf}
    IntOp $4 $4 + 1
  ${Loop}
  StrCpy $ServerUrl $1
  ${If} $1 == ""
    Return
  ${EndIf}
  StrCpy $2 $1 8
  ${If} $2 != "https://"
    MessageBox MB_ICONSTOP|MB_OK "Adresa servera mora da počinje sa https://." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  StrLen $3 $1
  StrCpy $4 0
  ${DoWhile} $4 < $3
    StrCpy $5 $1 1 $4
    ${If} $5 == '"'
    ${OrIf} $5 == "\"
      MessageBox MB_ICONSTOP|MB_OK "Adresa servera nije ispravna." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    IntOp $4 $4 + 1
  ${Loop}
FunctionEnd

; Writes {"serverUrl": ADDRESS} when /SERVER= was given and there are no
; settings yet: an existing installation's settings are never changed.
Function WriteFirstSettings
  ${If} $ServerUrl == ""
    Return
  ${EndIf}
  IfFileExists "${SETTINGSDIR}\preferences.json" 0 +2
    Return
  CreateDirectory "${SETTINGSDIR}"
  FileOpen $6 "${SETTINGSDIR}\preferences.json" w
  FileWrite $6 '{$\n    "serverUrl": "$ServerUrl"$\n}$\n'
  FileClose $6
FunctionEnd

; Asks a running copy to end (it saves as it goes; a running local sync
; program is stopped) and waits for it, so its files can be replaced or
; removed. Sets $WasRunning. A copy that does not end stops the setup:
; files in use cannot be written.
!macro STOP_RUNNING_COPY un what
Function ${un}StopRunningCopy
  StrCpy $WasRunning 0
  ${IfNot} ${FileExists} "$INSTDIR\qor_sync.exe"
    Return
  ${EndIf}
  retry:
  DetailPrint "Zatvaranje programa ${APPNAME} koji radi…"
  ExecWait '"$INSTDIR\qor_sync.exe" --quit 10' $0
  ${If} $0 == ${QUIT_ENDED}
    StrCpy $WasRunning 1
  ${ElseIf} $0 == ${QUIT_STILL_RUNNING}
    MessageBox MB_ICONEXCLAMATION|MB_RETRYCANCEL "${APPNAME} još radi, pa ne može da se ${what}.$\r$\n$\r$\nZatvorite ga (ikona u sistemskoj traci, „Izlaz“), pa pokušajte ponovo." /SD IDCANCEL IDRETRY retry
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd
!macroend
!insertmacro STOP_RUNNING_COPY "" "zameni"
!insertmacro STOP_RUNNING_COPY "un." "ukloni"

Section "Install"
  SetShellVarContext current
  Call StopRunningCopy
  ; An earlier installation's uninstaller removes its own files, among them
  ; any this version no longer has; settings, logs, sealed secrets and the
  ; start with Windows stay.
  ${If} ${FileExists} "$INSTDIR\${MARKER}"
  ${AndIf} ${FileExists} "$INSTDIR\uninstall.exe"
    ExecWait '"$INSTDIR\uninstall.exe" /S /UPGRADE _?=$INSTDIR'
  ${EndIf}
  SetOutPath "$INSTDIR"
  ; The marker first: an installation cut short is still known as ours.
  FileOpen $6 "$INSTDIR\${MARKER}" w
  FileWrite $6 "${APPNAME} ${VERSION}$\r$\n"
  FileClose $6
  !include "${FILES}\install-files.nsh"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${APPNAME}.lnk" "$INSTDIR\qor_sync.exe"
  Call WriteFirstSettings

  WriteRegStr HKCU "${UNINSTKEY}" "DisplayName" "${APPNAME}"
  WriteRegStr HKCU "${UNINSTKEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTKEY}" "Publisher" "QOR"
  WriteRegStr HKCU "${UNINSTKEY}" "DisplayIcon" "$INSTDIR\qor_sync.exe"
  WriteRegStr HKCU "${UNINSTKEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTKEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTKEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTKEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTKEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTKEY}" "EstimatedSize" $0

  ; A silent setup has no finish page to start it from.
  ${If} $WasRunning == 1
  ${AndIf} ${Silent}
    Exec '"$INSTDIR\qor_sync.exe"'
  ${EndIf}
SectionEnd

Section "un.${APPNAME}" SecProgram
  SectionIn RO
  SetShellVarContext current
  Call un.StopRunningCopy
  ; Exactly the files the setup wrote, then each of its folders when empty:
  ; anything else in them is not ours.
  !include "${FILES}\uninstall-files.nsh"
  Delete "$INSTDIR\uninstall.exe"
  ; Before an upgrade the folder stays ours, whatever happens next.
  ${If} $Upgrade != 1
    Delete "$INSTDIR\${MARKER}"
  ${EndIf}
  RMDir "$INSTDIR"
  ${If} $Upgrade != 1
    Delete "$SMPROGRAMS\${APPNAME}.lnk"
    DeleteRegKey HKCU "${UNINSTKEY}"
    ; Start with Windows, if it was turned on.
    DeleteRegValue HKCU "${RUNKEY}" "qor_sync"
  ${EndIf}
SectionEnd

Section /o "un.Podešavanja i dnevnik" SecSettings
  SetShellVarContext current
  RMDir /r "${SETTINGSDIR}"
SectionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} "Fajlovi programa, prečica u meniju Start, unos među instaliranim programima i pokretanje sa Windows-om. Fajlovi drugih programa u istom folderu ostaju."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecSettings} "Podešavanja, prijava ovog računara, sačuvane tajne i dnevnik rada. Ako ovo nije označeno, ostaju za sledeću instalaciju."
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END

Function un.onInit
  SetShellVarContext current
  StrCpy $Upgrade 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/UPGRADE" $1
  ${IfNot} ${Errors}
    ; A newer setup takes over: the program's files only.
    StrCpy $Upgrade 1
    Return
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecSettings} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
