; Tonvia's Windows installer: the VST3 bundle in the folder where Windows hosts look for
; plug-ins installed for everyone, and an uninstaller that Windows' "Apps" list knows.
; Built on Linux by scripts/build-windows.sh:
;   makensis -DVERSION=x.y.z -DBUNDLE=path/to/Tonvia.vst3 -DOUTFILE=TonviaSetup.exe tonvia.nsi
; Runs with /S for a silent install; the uninstaller takes /S too.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!ifndef VERSION | BUNDLE | OUTFILE
  !error "define VERSION, BUNDLE and OUTFILE"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tonvia"
!define UNINSTALLER_DIR "$PROGRAMFILES64\Tonvia"

Name "Tonvia ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
; Hosts look here and nowhere else for a system-wide VST3 plug-in, so the folder is not a choice.
InstallDir "$COMMONFILES64\VST3"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Tonvia"
VIAddVersionKey "CompanyName" "Velunor"
VIAddVersionKey "FileDescription" "Tonvia VST3 plug-in installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Velunor"

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetRegView 64
  StrCpy $INSTDIR "$COMMONFILES64\VST3"
FunctionEnd

Section "Tonvia"
  ; A bundle left by an earlier version goes first, so no file of it stays behind.
  RMDir /r "$INSTDIR\Tonvia.vst3"
  SetOutPath "$INSTDIR\Tonvia.vst3"
  File /r "${BUNDLE}/*"

  CreateDirectory "${UNINSTALLER_DIR}"
  WriteUninstaller "${UNINSTALLER_DIR}\Uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Tonvia"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Velunor"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR\Tonvia.vst3"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"${UNINSTALLER_DIR}\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"${UNINSTALLER_DIR}\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Uninstall"
  RMDir /r "$COMMONFILES64\VST3\Tonvia.vst3"
  Delete "${UNINSTALLER_DIR}\Uninstall.exe"
  RMDir "${UNINSTALLER_DIR}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
