// The refusals at start: installation folders the shell or Windows would misread.
#include "tests/launcher_fixture.hpp"

// A folder name that ends in a space or a dot is dropped by Windows from a path's last folder,
// so the scripts would come from another folder: such an installation is refused by name.
TEST(Guards, AFolderNameEndingInASpaceOrADotIsRefused) {
    struct Case {
        const char* dir;
        const char* refused;  // the folder named; nullptr: accepted
    };
    const Case cases[] = {
        {"C:\\Kelvara", nullptr},        {"C:\\Kelvara\\", nullptr},
        {"\\\\?\\C:\\Kelvara", nullptr}, {"C:\\Apps\\v1.2\\Kelvara", nullptr},
        {"C:\\Kelvara ", "Kelvara "},    {"C:\\Kelvara.\\bin", "Kelvara."},
        {"D:/Apps /Kelvara", "Apps "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        const std::string message = install_dir_name_message(c.dir);
        if (!c.refused) {
            EXPECT_EQ(message, "");
            continue;
        }
        EXPECT_EQ(
            message.rfind("安装文件夹的名称无法使用\n\n当前路径：" + std::string(c.dir) + "\n", 0),
            0u)
            << message;
        EXPECT_NE(message.find("文件夹“" + std::string(c.refused) + "”的名称以空格或句点结尾"),
                  std::string::npos)
            << message;
    }
}

// cmd cannot work in a folder of 248 characters or more: such an installation is refused before
// anything starts, with the folder's length and the limit.
TEST(Guards, AnInstallationFolderTooLongForTheShellIsRefused) {
    const std::string base = "C:\\";
    EXPECT_EQ(install_dir_too_long_message(base + std::string(MAX_INSTALL_DIR_LENGTH - 3, 'a')),
              "");
    const std::string too_long = base + std::string(MAX_INSTALL_DIR_LENGTH - 2, 'a');
    std::string message = install_dir_too_long_message(too_long);
    EXPECT_EQ(message.rfind("安装文件夹的路径太长\n\n当前路径：" + too_long + "\n", 0), 0u)
        << message;
    EXPECT_NE(message.find("路径长度为 248 个字符，命令提示符（cmd）最多支持 247 个字符"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("请将整个安装文件夹移动到较短的路径下"), std::string::npos) << message;
    // Characters are counted, not bytes: 244 CJK characters (732 bytes) after "C:\\" fit.
    std::string cjk;
    for (int i = 0; i < 244; ++i) cjk += "\xE6\xB1\x89";  // 汉
    EXPECT_EQ(install_dir_too_long_message(base + cjk), "");
    EXPECT_NE(install_dir_too_long_message(base + cjk + "\xE6\xB1\x89"), "");
}
