; The Windows installer: Kavlen-<version>-setup.exe, made by `./run windows` with makensis.
;
; It installs for the whole machine, into Program Files, and so asks for administrator rights.
; Kavlen.exe, sha1.dll, KBService.exe, Kavlen_Android.apk and AndroidDrivers.htm go into one
; folder with the AdapterSetup.exe build that fits the machine (the Windows Vista build before
; Windows 7, the Windows 7 build from then on), a Start menu entry and an entry in the
; installed programs with the uninstaller.
;
; The VEPNA driver package is not part of this installer. When its vepna.inf lies beside the
; installer, it is copied with the driver files beside it (*.sys, *.cat) next to
; AdapterSetup.exe, which then installs the adapter and the host service, and removes them
; again at uninstall (AdapterSetup.exe uninstall). Without it the installer says so and
; installs the rest; it then registers and starts the host service itself, with the definition
; AdapterSetup.exe and Kavlen.exe use. Either way the host service exists once the installer
; ends, even where AdapterSetup.exe could not create it.
;
; Kavlen.exe and its companions are 64-bit programs, so the installer is one as well.
;
; makensis defines: VERSION (four numbers), BIN (the folder with Kavlen.exe and its
; companions), SETUP (the folder with the AdapterSetup builds), OUTFILE.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!include LogicLib.nsh
!include WinVer.nsh
!include MUI2.nsh

!define PRODUCT "Kavlen"
!define SERVICE "Kavlen"
!define OLD_SERVICE "KavlenBerry"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kavlen"
!define SC '"$SYSDIR\sc.exe"'

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "Kavlen setup"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) the Kavlen developers"

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

!macro RequireAdministrator
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "admin"
    MessageBox MB_OK|MB_ICONSTOP "Kavlen is installed for every user of this computer: please run this program as an administrator." /SD IDOK
    SetErrorLevel 740 ; ERROR_ELEVATION_REQUIRED
    Quit
  ${EndIf}
!macroend

; Stops the host service and deletes its registration, and waits (10 s at most) until it has
; stopped, so that its program can be replaced or removed.
!macro RemoveHostService UN
Function ${UN}RemoveHostService
  nsExec::Exec '${SC} query ${SERVICE}'
  Pop $0
  ${If} $0 != 0
    Return
  ${EndIf}
  DetailPrint "Stopping and removing the service ${SERVICE}"
  nsExec::Exec '${SC} stop ${SERVICE}'
  Pop $0
  ; A deleted service goes once it has stopped. The deletion is asked for again while the
  ; service is still there: a service manager that is still starting may refuse it once.
  StrCpy $1 0
  ${Do}
    nsExec::Exec '${SC} delete ${SERVICE}'
    Pop $0
    nsExec::Exec '${SC} query ${SERVICE}'
    Pop $0
    ${If} $0 != 0
      ${ExitDo}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 >= 50
      DetailPrint "The service ${SERVICE} has not gone yet"
      ${ExitDo}
    ${EndIf}
    Sleep 200
  ${Loop}
FunctionEnd
!macroend
!insertmacro RemoveHostService ""
!insertmacro RemoveHostService "un."

; Registers and starts the host service unless it exists: the definition AdapterSetup.exe and
; Kavlen.exe use (own process, automatic start, the program's quoted path), after removing the
; obsolete service.
Function EnsureHostService
  nsExec::Exec '${SC} query ${SERVICE}'
  Pop $0
  ${If} $0 == 0
    Return
  ${EndIf}
  nsExec::Exec '${SC} query ${OLD_SERVICE}'
  Pop $0
  ${If} $0 == 0
    DetailPrint "Removing the old service ${OLD_SERVICE}"
    nsExec::Exec '${SC} stop ${OLD_SERVICE}'
    Pop $0
    nsExec::Exec '${SC} delete ${OLD_SERVICE}'
    Pop $0
  ${EndIf}
  DetailPrint "Registering the service ${SERVICE}"
  nsExec::ExecToLog '${SC} create ${SERVICE} binPath= "\"$INSTDIR\KBService.exe\"" type= own start= auto error= normal DisplayName= "${SERVICE}"'
  Pop $0
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONEXCLAMATION "The service ${SERVICE} could not be registered (error $0). Kavlen registers it itself when it is first started as an administrator." /SD IDOK
    Return
  ${EndIf}
  nsExec::ExecToLog '${SC} start ${SERVICE}'
  Pop $0
FunctionEnd

Function .onInit
  !insertmacro RequireAdministrator
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Section "Kavlen"
  SetShellVarContext all
  ; An earlier installation's service runs its KBService.exe, which could not be replaced.
  Call RemoveHostService

  SetOutPath "$INSTDIR"
  File "${BIN}\Kavlen.exe"
  File "${BIN}\sha1.dll"
  File "${BIN}\KBService.exe"
  File "${BIN}\AndroidDrivers.htm"
!if /FileExists "${BIN}\Kavlen_Android.apk"
  File "${BIN}\Kavlen_Android.apk"
!else
  !warning "Kavlen_Android.apk is not in ${BIN}: the installer is made without the phone app"
!endif
  ${If} ${AtLeastWin7}
    File "/oname=AdapterSetup.exe" "${SETUP}\x64-win7\AdapterSetup.exe"
  ${Else}
    File "/oname=AdapterSetup.exe" "${SETUP}\x64-vista\AdapterSetup.exe"
  ${EndIf}

  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\Kavlen.exe" "" "$INSTDIR\Kavlen.exe" 0 \
    SW_SHOWNORMAL "" "Share your phone's data"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Kavlen.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ; The adapter: AdapterSetup.exe finds vepna.inf and KBService.exe beside itself.
  ${If} ${FileExists} "$EXEDIR\vepna.inf"
    DetailPrint "Copying the VEPNA driver package from $EXEDIR"
    CopyFiles /SILENT "$EXEDIR\vepna.inf" "$INSTDIR"
    CopyFiles /SILENT "$EXEDIR\*.sys" "$INSTDIR"
    CopyFiles /SILENT "$EXEDIR\*.cat" "$INSTDIR"
    DetailPrint "Installing the VEPNA adapter and the service ${SERVICE} (AdapterSetup.exe)"
    ExecWait '"$INSTDIR\AdapterSetup.exe"' $0
    ${If} $0 != 0
      DetailPrint "AdapterSetup.exe reported a failed step (exit code $0)"
    ${EndIf}
  ${Else}
    DetailPrint "vepna.inf is not beside this installer: the VEPNA adapter is not installed"
    MessageBox MB_OK|MB_ICONINFORMATION "The VEPNA adapter's driver package (vepna.inf) is not beside this installer, so the adapter is not installed.$\r$\n$\r$\nKavlen and its service are installed. Until the adapter is installed, Kavlen shows $\"Could not connect to network adapter$\". To install it later, put vepna.inf and its driver files into $INSTDIR and run AdapterSetup.exe there as an administrator." /SD IDOK
  ${EndIf}
  Call EnsureHostService

  SectionGetSize 0 $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function un.onInit
  !insertmacro RequireAdministrator
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  ; AdapterSetup.exe removes the adapter with the driver package beside it, and the service.
  ${If} ${FileExists} "$INSTDIR\vepna.inf"
  ${AndIf} ${FileExists} "$INSTDIR\AdapterSetup.exe"
    DetailPrint "Removing the VEPNA adapter and the service ${SERVICE} (AdapterSetup.exe uninstall)"
    ExecWait '"$INSTDIR\AdapterSetup.exe" uninstall' $0
  ${EndIf}
  ; Whatever AdapterSetup.exe left of the service, or all of it without the driver package.
  Call un.RemoveHostService

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\Kavlen.exe"
  Delete "$INSTDIR\sha1.dll"
  Delete "$INSTDIR\KBService.exe"
  Delete "$INSTDIR\AndroidDrivers.htm"
  Delete "$INSTDIR\Kavlen_Android.apk"
  Delete "$INSTDIR\AdapterSetup.exe"
  Delete "$INSTDIR\vepna.inf"
  Delete "$INSTDIR\*.sys"
  Delete "$INSTDIR\*.cat"
  ; What the programs write beside themselves: the service's record of its codes and the
  ; Bluetooth link logs.
  Delete "$INSTDIR\KBService.log"
  Delete "$INSTDIR\BluetoothLog.txt"
  Delete "$INSTDIR\BroadcomLog.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
