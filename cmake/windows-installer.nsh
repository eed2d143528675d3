; Vesk's own steps in the NSIS installer that CPack writes (included from
; cmake/windows-package.cmake). The installer is 64-bit: its registry calls
; reach the 64-bit view, where Windows reads the Run key at log-on.

!define VESK_EXE "$INSTDIR\bin\vesk.exe"
!define VESK_RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; netsh from the system folder, never one found beside the installer.
!define VESK_NETSH '"$SYSDIR\netsh.exe" advfirewall firewall'

; The finish page's offer to start Vesk now, ticked unless the user unticks it.
; A silent install shows no page, so it starts nothing.
!define MUI_FINISHPAGE_RUN_TEXT "Lancer Vesk maintenant"
!define MUI_FINISHPAGE_RUN_FUNCTION VeskStartNow

Function VeskStartNow
  ; The installer runs elevated; Vesk must run as the user, like at log-on:
  ; Explorer starts it with the user's own rights.
  Exec '"$WINDIR\explorer.exe" "${VESK_EXE}"'
FunctionEnd

!macro VESK_INSTALL
  SetRegView 64
  ; Vesk starts with every session, as the Linux package's autostart entry does.
  WriteRegStr HKLM "${VESK_RUN_KEY}" "Vesk" '"${VESK_EXE}"'
  ; Windows blocks inbound connections to a new program: phones must reach
  ; the listener, whose port can fall back to another, so the rule names the
  ; program (inbound TCP, private networks) rather than a port. netsh adds a
  ; second rule of the same name, so an install over an older one first
  ; deletes the rule by its name.
  nsExec::ExecToLog '${VESK_NETSH} delete rule name="Vesk"'
  Pop $0
  nsExec::ExecToLog '${VESK_NETSH} add rule name="Vesk" program="${VESK_EXE}" dir=in action=allow protocol=TCP profile=private enable=yes'
  Pop $0
!macroend

!macro VESK_UNINSTALL
  ; The data folder (RoamingAppData) and the key (Credential Manager) stay, as
  ; the Linux package leaves them.
  SetRegView 64
  DeleteRegValue HKLM "${VESK_RUN_KEY}" "Vesk"
  nsExec::ExecToLog '${VESK_NETSH} delete rule name="Vesk"'
  Pop $0
!macroend
