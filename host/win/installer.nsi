; The Windows installer: per user, no administrator rights (the manifest asks
; for none), a Start menu entry, an entry among the installed apps and an
; uninstaller that keeps the user's settings unless told to remove them.
;
;   makensis -DVERSION=0.1.0+1 -DVIVERSION=0.1.0.1 -DDIST=folder -DOUTFILE=setup.exe installer.nsi
;
; Command line of the setup program, besides NSIS's own /S and /D=:
;   /SERVER=https://...   the service address for a first installation; an
;                         existing settings file is never changed
; and of the uninstaller:
;   /PURGE                also remove the settings, logs and sealed secrets
Unicode true
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"

!define APPNAME "QOR Sync Manager"
!define UNINSTKEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QORSyncManager"
!define SETTINGSDIR "$LOCALAPPDATA\QOR Sync Manager"

Name "${APPNAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\QOR Sync Manager"
InstallDirRegKey HKCU "${UNINSTKEY}" "InstallLocation"
RequestExecutionLevel user
SetCompressor /SOLID lzma
BrandingText "${APPNAME} ${VERSION}"

VIProductVersion "${VIVERSION}"
VIAddVersionKey "ProductName" "${APPNAME}"
VIAddVersionKey "FileDescription" "${APPNAME} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "QOR"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage components
UninstPage instfiles

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${APPNAME} radi samo na 64-bitnom Windows-u." /SD IDOK
    Abort
  ${EndIf}
  SetShellVarContext current
  Call ReadServerOption
FunctionEnd

; The address of /SERVER=, checked before anything is installed: only an
; https:// address made of characters that need no escaping in JSON.
Var ServerUrl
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

Section "Install"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File /r "${DIST}\*"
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
SectionEnd

Section "un.${APPNAME}" SecProgram
  SectionIn RO
  SetShellVarContext current
  Delete "$SMPROGRAMS\${APPNAME}.lnk"
  ; The program's own files only: a folder the user chose may hold others.
  RMDir /r "$INSTDIR\data"
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\styles"
  RMDir /r "$INSTDIR\tls"
  RMDir /r "$INSTDIR\imageformats"
  Delete "$INSTDIR\*.dll"
  Delete "$INSTDIR\*.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTKEY}"
  ; Start with the system, if it was turned on.
  DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Run" "qor_sync"
SectionEnd

Section /o "un.Podešavanja i dnevnik" SecSettings
  SetShellVarContext current
  RMDir /r "${SETTINGSDIR}"
SectionEnd

Function un.onInit
  SetShellVarContext current
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecSettings} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
