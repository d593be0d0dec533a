// A tiny stand-in for the Kelvara service, for the demo and the end-to-end tests. It opens its
// port on 127.0.0.1 after a delay and serves a page saying it is up; GET /quit ends it.
//   demo_service --port P [--delay S] [--flood MB [--progress|--chinese]] [--env FILE]
//                [--pidfile FILE] [--bind ADDR] [--server-outside-job FILE]
//   --progress writes the flood as a progress bar does: lines ended by CR alone, no LF.
//   --chinese writes it as Chinese text, lines of different lengths.
//   --bind listens on ADDR instead: ::1 (IPv6 only, as Node's "localhost" does), 0.0.0.0.
//   --server-outside-job starts the listening server as a child outside its job, as runtimes
//   do (CREATE_BREAKAWAY_FROM_JOB), writing that child's id to FILE; this one stays and waits.
//   demo_service --breakaway FILE   starts a child outside its job, writes "ok" or the error
//   to FILE, and ends.
//   --saves S FILE: asked to end (GET /quit, or the console's break), it writes "quit requested"
//   to FILE, takes S seconds to save, writes "saved" and ends, as a service that keeps data does.
//   demo_service --stop P      asks a running one to end
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The last value given for `name`: an option given again overrides.
std::string arg(int argc, char** argv, const char* name, const char* fallback = "") {
    for (int i = argc - 2; i >= 1; --i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

// The service on either loopback: 127.0.0.1, else ::1.
SOCKET connect_to(int port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    closesocket(s);
    s = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<u_short>(port));
    a6.sin6_addr = in6addr_loopback;
    if (connect(s, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0) return s;
    closesocket(s);
    return INVALID_SOCKET;
}

void write_file(const std::string& path, const std::string& text, const char* mode = "wb") {
    if (FILE* f = std::fopen(path.c_str(), mode)) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

// --saves: what the service does once it is asked to end.
double save_seconds = 0;
std::string save_log;

[[noreturn]] void end_after_saving() {
    if (!save_log.empty()) write_file(save_log, "quit requested\n", "ab");
    Sleep(static_cast<DWORD>(save_seconds * 1000));
    if (!save_log.empty()) write_file(save_log, "saved\n", "ab");
    ExitProcess(0);
}

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_BREAK_EVENT && event != CTRL_C_EVENT) return FALSE;
    end_after_saving();
}

}  // namespace

int main(int argc, char** argv) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);

    if (std::string out = arg(argc, argv, "--breakaway"); !out.empty()) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring cmd = L"\"" + std::wstring(self) + L"\" --stop 1";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE,
                           CREATE_BREAKAWAY_FROM_JOB | CREATE_NO_WINDOW, nullptr, nullptr, &si,
                           &pi)) {
            WaitForSingleObject(pi.hProcess, 10000);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
            write_file(out, "ok");
        } else {
            write_file(out, "error " + std::to_string(GetLastError()));
        }
        return 0;
    }

    if (std::string stop = arg(argc, argv, "--stop"); !stop.empty()) {
        SOCKET s = connect_to(std::atoi(stop.c_str()));
        if (s == INVALID_SOCKET) return 1;
        const char req[] = "GET /quit HTTP/1.0\r\n\r\n";
        send(s, req, sizeof req - 1, 0);
        char buf[256];
        while (recv(s, buf, sizeof buf, 0) > 0) {
        }
        closesocket(s);
        return 0;
    }

    int port = std::atoi(arg(argc, argv, "--port", "9003").c_str());
    for (int i = 1; i + 2 < argc; ++i)
        if (std::strcmp(argv[i], "--saves") == 0) {
            save_seconds = std::atof(argv[i + 1]);
            save_log = argv[i + 2];
        }
    SetConsoleCtrlHandler(on_console_event, TRUE);
    if (std::string pidfile = arg(argc, argv, "--pidfile"); !pidfile.empty())
        write_file(pidfile, std::to_string(GetCurrentProcessId()));
    if (std::string envfile = arg(argc, argv, "--env"); !envfile.empty()) {
        std::string all;
        if (wchar_t* block = GetEnvironmentStringsW()) {
            for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
                int n = WideCharToMultiByte(CP_UTF8, 0, p, -1, nullptr, 0, nullptr, nullptr);
                std::string line(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
                WideCharToMultiByte(CP_UTF8, 0, p, -1, line.data(), n, nullptr, nullptr);
                all += line + "\n";
            }
            FreeEnvironmentStringsW(block);
        }
        write_file(envfile, all);
    }
    if (std::string out = arg(argc, argv, "--server-outside-job"); !out.empty()) {
        // The same command line without this option and with the server's own id file.
        std::wstring cmd = GetCommandLineW();
        std::wstring flag = L" --server-outside-job ";
        size_t at = cmd.find(flag);
        cmd = cmd.substr(0, at) + L" --pidfile " + std::wstring(out.begin(), out.end()) + L" --x " +
              cmd.substr(at + flag.size());
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_BREAKAWAY_FROM_JOB,
                            nullptr, nullptr, &si, &pi)) {
            std::printf("cannot start the server outside the job: %lu\n", GetLastError());
            return 1;
        }
        std::printf("server started outside the job: %lu\n", pi.dwProcessId);
        std::fflush(stdout);
        WaitForSingleObject(pi.hProcess, INFINITE);
        return 0;
    }
    if (int mb = std::atoi(arg(argc, argv, "--flood", "0").c_str()); mb > 0) {
        bool progress = false, chinese = false;
        for (int i = 1; i < argc; ++i) {
            progress |= std::strcmp(argv[i], "--progress") == 0;
            chinese |= std::strcmp(argv[i], "--chinese") == 0;
        }
        std::string chunk(1 << 16, 'x');
        if (chinese) {
            // "服务日志：" and then 1 to 37 times "汉字", each line its own length.
            chunk.clear();
            for (int line = 0; chunk.size() < (1 << 16) + 4096; ++line) {
                chunk += "\xE6\x9C\x8D\xE5\x8A\xA1\xE6\x97\xA5\xE5\xBF\x97\xEF\xBC\x9A";
                for (int k = 0; k <= line % 37; ++k) chunk += "\xE6\xB1\x89\xE5\xAD\x97";
                chunk += "\r\n";
            }
        } else if (progress) {
            for (size_t i = 79; i < chunk.size(); i += 80) chunk[i] = '\r';
            chunk.back() = '\r';
        } else {
            chunk.back() = '\n';
        }
        for (int i = 0; i < mb * 16; ++i) std::fwrite(chunk.data(), 1, chunk.size(), stdout);
        std::fflush(stdout);
    }
    std::printf("Kelvara demo service: opening port %d in %s s\n", port,
                arg(argc, argv, "--delay", "0").c_str());
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(std::atof(arg(argc, argv, "--delay", "0").c_str()) * 1000));

    const std::string bind_to = arg(argc, argv, "--bind", "127.0.0.1");
    const bool v6 = bind_to.find(':') != std::string::npos;
    SOCKET listener = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_storage a{};
    int a_len = 0;
    if (v6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<u_short>(port));
        a6->sin6_addr = in6addr_loopback;
        a_len = sizeof *a6;
        DWORD only = 1;
        setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&only),
                   sizeof only);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<u_short>(port));
        a4->sin_addr.s_addr = bind_to == "0.0.0.0" ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
        a_len = sizeof *a4;
    }
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), a_len) != 0 || listen(listener, 16) != 0) {
        std::printf("cannot listen on port %d\n", port);
        return 1;
    }
    std::printf("listening on %s port %d\n", bind_to.c_str(), port);
    std::fflush(stdout);
    for (;;) {
        SOCKET c = accept(listener, nullptr, nullptr);
        if (c == INVALID_SOCKET) continue;
        char buf[2048] = {};
        int n = recv(c, buf, sizeof buf - 1, 0);
        bool quit = n > 0 && std::strncmp(buf, "GET /quit", 9) == 0;
        std::string body =
            quit ? "bye\n"
                 : "<!doctype html><html><head><meta charset=\"utf-8\"><title>Kelvara</title>"
                   "</head><body style=\"font-family:sans-serif\"><h1>Kelvara is up</h1>"
                   "<p>The demo service answers on port " +
                       std::to_string(port) + ".</p></body></html>\n";
        std::string resp =
            "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        send(c, resp.data(), static_cast<int>(resp.size()), 0);
        shutdown(c, SD_BOTH);
        closesocket(c);
        if (quit) end_after_saving();
    }
}
