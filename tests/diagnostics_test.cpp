// The diagnostics log: bounded, one line per event, cut where it stays readable.
#include "tests/launcher_fixture.hpp"

// A log that cannot become its previous file (a folder in that file's place) starts again rather
// than grow past its limit; no line holds a raw control character, whatever the text held.
TEST(Diagnostics, TheLogStaysBoundedAndOneLinePerEvent) {
    RegistryHome home;
    log_event("a\r\nfake line\x1b[31m\xC2\x85");
    EXPECT_TRUE(has_shape(read_text(log_path()),
                          "####-##-## ##:##:## a\\x0D\\nfake line\\x1B[31m\\x85\r\n"))
        << read_text(log_path());
    fs::create_directories(platform::to_path(log_path() + ".1"));
    write_text(log_path(), std::string(LOG_LIMIT, 'x'));
    log_event("after");
    EXPECT_LT(read_text(log_path()).size(), 64u);
    EXPECT_NE(read_text(log_path()).find(" after\r\n"), std::string::npos);
}

// The diagnostics log never grows without bound: past its limit it becomes the one previous
// file, and a new one starts; every line carries the local time.
TEST(Diagnostics, TheLogKeepsOnePreviousFile) {
    RegistryHome home;
    log_event("erste");
    const std::string first = read_text(log_path());
    EXPECT_TRUE(has_shape(first, "####-##-## ##:##:## erste\r\n")) << first;
    const std::string full(LOG_LIMIT, 'x');
    write_text(log_path(), full);
    log_event("zweite");
    EXPECT_EQ(read_text(log_path() + ".1"), full);
    EXPECT_NE(read_text(log_path()).find(" zweite\r\n"), std::string::npos);
    EXPECT_LT(read_text(log_path()).size(), 64u);
}

// A log piece that does not fit is cut where the previous file still ends readably: after its
// last line end that fits; a piece whose line ends lie past the room starts the new file; one
// without any at a character boundary. A character the piece before began is finished first.
TEST(Diagnostics, ALogIsCutAtALineEndOrACharacterBoundary) {
    struct Case {
        const char* what;
        std::string before, piece;  // before: the file's bytes; the limit is 16
        std::string old_file, new_file;
    };
    const std::string han = "\xE6\xB1\x89";  // 汉
    const Case cases[] = {
        {"a line end that fits", "0123456789", "ab\ncdefghij\n", "0123456789ab\n", "cdefghij\n"},
        {"line ends past the room", "0123456789", "abcdefgh\nij\n", "0123456789", "abcdefgh\nij\n"},
        {"no line end: a character boundary", "0123456789a", han + han + han, "0123456789a" + han,
         han + han},
        {"the rest of a character first", "0123456789abcd\xE6", "\xB1\x89" + han + han + han,
         "0123456789abcd" + han, han + han + han},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir{"klv-bounded"};
        const std::string path = dir / "out.log";
        write_text(path, c.before);
        BoundedFile file(path, 16);
        file.append(c.piece);
        EXPECT_EQ(read_text(path + ".1"), c.old_file);
        EXPECT_EQ(read_text(path), c.new_file);
    }
}
