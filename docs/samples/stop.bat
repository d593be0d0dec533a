@echo off
rem Sample stop.bat for pavrino.exe (see INTEGRATION.txt).
rem Run on quit for at most 30 seconds; then the service's whole process tree is ended.
rem Ask the service to end and return; never wait for input (pause and set /p return at once).
service\kelvara-server.exe --stop 9003
