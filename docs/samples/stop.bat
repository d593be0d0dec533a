@echo off
rem Sample stop.bat for pavrino.exe (see INTEGRATION.txt).
rem Run on quit for at most 30 seconds. Ask the service to end and return: the launcher then
rem sends the service a console break and gives it up to 10 seconds to finish by itself, and
rem only then ends its whole process tree. Never wait for input (pause and set /p return at once).
service\kelvara-server.exe --stop 9003
