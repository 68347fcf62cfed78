// The 3DS launcher (written out, restored, run under Java against stub FVX classes) and keeping a
// 3DS run's console.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include <fmt/format.h>

#include "emu_3ds/consoles.hpp"
#include "randomizer/randomizer.hpp"
#include "support.hpp"

namespace rnd = kivrel::randomizer;
using namespace randomizer_test;
using kivrel_test::TempDir;

// launcher_class is a Java class file. Bytes 0 and 3 are the ends of the 0xCAFEBABE magic, and
// byte 7 is the low byte of the major version.
TEST(RandomizerLauncher, WrittenRestoredAndRunAgainstFvxStubs) {
    TempDir t;
    auto cls = rnd::launcher_class();
    ASSERT_GE(cls.size(), 8u);
    EXPECT_EQ(cls[0], 0xCA);
    EXPECT_EQ(cls[3], 0xBE);
    EXPECT_EQ(cls[7], 61);  // Java 17 class files run on FVX's Java 21 too
    std::string source(rnd::launcher_source().begin(), rnd::launcher_source().end());
    EXPECT_EQ(source.rfind("// SPDX-License-Identifier: GPL-3.0-or-later\n", 0), 0u);

    fs::path fvx = t / "Randomizer/upr-fvx-1.6.2";
    // prepare_launcher writes into a "launcher" folder beside the FVX folder, which need not exist
    // yet. A second call restores an edited class file to launcher_class's bytes and the source to
    // launcher_source.
    auto folder = rnd::prepare_launcher(fvx);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, t / "Randomizer/launcher");
    write_file(*folder / "Launch3ds.class", "edited by hand");
    ASSERT_TRUE(rnd::prepare_launcher(fvx));
    EXPECT_EQ(read_file(*folder / "Launch3ds.class"), std::string(cls.begin(), cls.end()));
    EXPECT_EQ(read_file(*folder / "Launch3ds.java"), source);

    // Stubs of FVX's command line: the status tells whether extra memory was set before invoke.
    write_file(t / "stubs/com/uprfvx/romio/romio/RomOpener.java",
               "package com.uprfvx.romio.romio;\npublic class RomOpener {\n  public boolean extra;\n"
               "  public void setExtraMemoryAvailable(boolean b) { extra = b; }\n}\n");
    // CliRandomizer keeps its RomOpener in a private static field and returns 9 unless extra
    // memory was switched on. Exit status 3 therefore shows that Launch3ds set it before invoke
    // and exited with invoke's result.
    write_file(t / "stubs/com/uprfvx/random/cli/CliRandomizer.java",
               "package com.uprfvx.random.cli;\nimport com.uprfvx.romio.romio.RomOpener;\npublic class CliRandomizer {\n"
               "  private static RomOpener romOpener = new RomOpener();\n"
               "  public static int invoke(String[] args) {\n"
               "    if (!romOpener.extra) return 9;\n"
               "    System.out.println(String.join(\"|\", args));\n    return 3;\n  }\n}\n");
    std::string compile = fmt::format("cd '{}' && javac -d classes com/uprfvx/romio/romio/RomOpener.java "
                                      "com/uprfvx/random/cli/CliRandomizer.java",
                                      (t / "stubs").string());
    ASSERT_EQ(std::system(compile.c_str()), 0);
    // The compiled stubs come first on the classpath, then the launcher folder. 'a b' arrives as a
    // single argument, as the printed "-i|a b|-d" shows.
    std::string run = fmt::format("java -cp '{}:{}' Launch3ds -i 'a b' -d > '{}'", (t / "stubs/classes").string(),
                                  folder->string(), (t / "out.txt").string());
    int status = std::system(run.c_str());
    // Checks that java exited normally, not by a signal, before its exit status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(read_file(t / "out.txt"), "-i|a b|-d\n");
}

TEST(RandomizerThreeDs, KeepingARun) {
    TempDir t;
    fs::path default_console = t / "3DS";
    fs::create_directories(default_console);
    write_file(t / "title.cxi", "title");
    write_file(t / "mod/romfs/a.bin", "changed");
    fs::path image = t / "Hacks/X (Random 123456).cxi";
    fs::path console = t / "Hacks/X (Random 123456).console";
    fs::create_directories(t / "Hacks");
    // keep_3ds_run leaves the image holding the title's bytes and applies the mod folder to the
    // console folder. No path named with .console.part remains afterwards.
    auto kept = rnd::keep_3ds_run(t / "title.cxi", image, console, default_console, t / "mod");
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_TRUE(emu_3ds::has_mod(console));
    EXPECT_EQ(read_file(image), "title");
    EXPECT_FALSE(fs::exists(t / "Hacks/X (Random 123456).console.part"));
}
