@echo off
rem Sample stop.bat for the runtime-based service of start-runtime.bat: rename it stop.bat.
rem The runtime itself asks the service's shutdown endpoint (an HTTP request to
rem http://127.0.0.1:9003/quit, say) to save its data and end; curl and timeout are not
rem dependable in a hidden shell. At most 30 seconds; then a console break, up to 10 seconds for
rem the service to finish by itself, and only then the whole process tree is ended.
"%~dp0runtime\node.exe" "%~dp0app\stop.js" --stop 9003
