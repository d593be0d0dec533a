@echo off
rem Sample start.bat for a service that a runtime runs (Node.js, Python, a JVM...), for
rem pavrino.exe (see INTEGRATION.txt): rename it start.bat. The runtime ships in the
rem installation folder (runtime\), the service's script beside it (app\). Paths start from
rem %~dp0, this script's folder, always in quotes. Keep this file ASCII: cmd reads it in the
rem console's code page. The runtime runs in the foreground, so a runtime that fails to start
rem is told at once; the service must listen on the port of config.example.yml.
"%~dp0runtime\node.exe" "%~dp0app\server.js" --port 9003
