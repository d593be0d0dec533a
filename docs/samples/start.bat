@echo off
rem Sample start.bat for pavrino.exe (see INTEGRATION.txt).
rem Run hidden with the installation folder as working folder and TRAY_MODE=1;
rem standard input is empty, output goes to logs\service_output.log. Use relative paths.
rem A service run in the foreground keeps this script running. To start one and end the
rem script, use start "" /b (start "" alone opens a console window).
service\kelvara-server.exe --port 9003
