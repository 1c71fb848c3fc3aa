#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "RecordingTestSupport.h"
#include "StoreHost.h"
#include "streams/ZQRecordedStreamCache.h"
#include "streams/ZQStreamManager.h"

using namespace rectest;
namespace fs = std::filesystem;

namespace {

class ClearStreamsTest : public ::testing::Test {
protected:
    void TearDown() override { manager->shutdown(); }

    // A stored stream: its .qmr and .idx under the temporary folder.
    void store(const std::string& stem) {
        fs::create_directories((dir.path / stem).parent_path());
        writeFile(dir.str(stem + ".qmr"), Bytes{'Q', 'M', 'R'});
        writeFile(dir.str(stem + ".idx"), Bytes{1});
    }
    // Every file and folder left under the temporary folder, relative to it.
    std::set<std::string> left() {
        std::set<std::string> out;
        for (auto& entry : fs::recursive_directory_iterator(dir.path, fs::directory_options::none))
            out.insert(entry.path().lexically_relative(dir.path).string() +
                       (entry.is_directory() && !entry.is_symlink() ? "/" : ""));
        return out;
    }
    bool clear(const char* path, bool removeFolders = true) {
        return manager->clearStreams(ZQString(path), removeFolders);
    }

    TempDir dir;
    ZQRefPtr<MappedHost> host{new MappedHost(dir.zq("streams"), dir.zq("phys"))};
    ZQStreamManagerPtr manager{new ZQStreamManager(ZQStreamHostPtr(host.get()), ZQXmlElementPtr())};
};

TEST_F(ClearStreamsTest, AFolderPathClearsTheFolderAndEverythingBelowIt) {
    struct Case {
        const char* path;
        bool removeFolders;
        std::set<std::string> remaining;
    } cases[] = {
        // With the flag the emptied folders go too; the streams folder itself always stays.
        {"f/", true, {"streams/", "streams/a.qmr", "streams/a.idx"}},
        {"/f/", true, {"streams/", "streams/a.qmr", "streams/a.idx"}},
        {"f/", false, {"streams/", "streams/a.qmr", "streams/a.idx", "streams/f/", "streams/f/g/"}},
        // The pattern applies at every depth, so folders are kept: they may still hold other streams.
        {"f/b*",
         true,
         {"streams/", "streams/a.qmr", "streams/a.idx", "streams/f/", "streams/f/g/", "streams/f/g/c.qmr",
          "streams/f/g/c.idx"}},
    };
    for (const Case& c : cases) {
        store("streams/a");
        store("streams/f/b");
        store("streams/f/g/c");
        store("streams/f/g/b2");
        bool flag = c.removeFolders;
        EXPECT_TRUE(manager->clearStreams(ZQString(c.path), flag)) << c.path;
        EXPECT_EQ(flag, c.removeFolders) << c.path;
        EXPECT_EQ(left(), c.remaining) << c.path << " " << c.removeFolders;
        fs::remove_all(dir.path / "streams");
    }
}

TEST_F(ClearStreamsTest, APlainNameClearsThatStreamInTheRootAndInEverySubfolder) {
    store("streams/clip");
    store("streams/s1/clip");
    store("streams/s1/s2/clip");
    store("streams/clip2");
    store("streams/s1/other");
    EXPECT_TRUE(clear("clip"));
    EXPECT_EQ(left(), (std::set<std::string>{"streams/", "streams/clip2.qmr", "streams/clip2.idx", "streams/s1/",
                                             "streams/s1/other.qmr", "streams/s1/other.idx", "streams/s1/s2/"}));
    // Nothing left to match is no failure.
    EXPECT_TRUE(clear("clip"));
}

TEST_F(ClearStreamsTest, ReadOnlyRecordingsOtherFilesAndLinksAreKept) {
    store("streams/f/ro");
    store("streams/f/rw");
    writeFile(dir.str("streams/f/notes.txt"), Bytes{1});
    ASSERT_EQ(::chmod(dir.str("streams/f/ro.qmr").c_str(), 0444), 0);
    store("outside/x");
    fs::create_symlink(dir.path / "outside", dir.path / "streams/link");
    fs::create_symlink(dir.path / "outside/x.qmr", dir.path / "streams/y.qmr");
    EXPECT_TRUE(clear("/"));
    EXPECT_EQ(left(), (std::set<std::string>{"streams/", "streams/f/", "streams/f/ro.qmr", "streams/f/ro.idx",
                                             "streams/f/notes.txt", "streams/link", "streams/y.qmr", "outside/",
                                             "outside/x.qmr", "outside/x.idx"}));
    // A folder reached through a link is refused outright.
    EXPECT_FALSE(clear("link/"));
    EXPECT_TRUE(fs::exists(dir.path / "outside/x.qmr"));
}

TEST_F(ClearStreamsTest, PathsThatWouldLeaveTheStorageAreRefused) {
    store("streams/f/x");
    store("x");
    for (const char* path : {"", "../x", "f/../../x", "../", "f/./", "a//b/", "f/..", "..\\x"})
        EXPECT_FALSE(clear(path)) << path;
    EXPECT_TRUE(fs::exists(dir.path / "x.qmr"));
    EXPECT_TRUE(fs::exists(dir.path / "streams/f/x.qmr"));
}

TEST_F(ClearStreamsTest, AVirtualDirectoryIsClearedButItsFolderStays) {
    store("phys/v1");
    store("phys/sub/v2");
    store("streams/v1");
    EXPECT_TRUE(clear("vod/"));
    EXPECT_EQ(left(), (std::set<std::string>{"streams/", "streams/v1.qmr", "streams/v1.idx", "phys/"}));
}

TEST_F(ClearStreamsTest, ALiveRecordingStartsAgainAndKeepsItsFolder) {
    store("streams/f/old");
    ZQLiveStreamPtr live = manager->getLiveStream(ZQString(u"f/live"), true);
    ASSERT_TRUE(live);
    ASSERT_TRUE(manager->recordStream(ZQString(u"f/live"), 0, true, false));
    ASSERT_TRUE(live->deliverMessage(ZQStreamClientPtr(), message(18, 0, 40), -1));
    ASSERT_TRUE(live->deliverMessage(ZQStreamClientPtr(), message(18, 5000, 40), -1));
    ASSERT_TRUE(live->getRecording());
    EXPECT_GT(live->getRecording()->duration(), 0u);
    bool flag = true;
    EXPECT_TRUE(manager->clearStreams(ZQString(u"f/"), flag));
    EXPECT_FALSE(flag);
    EXPECT_FALSE(fs::exists(dir.path / "streams/f/old.qmr"));
    ASSERT_TRUE(live->getRecording());
    EXPECT_TRUE(live->getRecording()->isRecording());
    // Started again from empty, in the folder that was kept for it.
    EXPECT_EQ(live->getRecording()->duration(), 0u);
    EXPECT_TRUE(fs::exists(dir.path / "streams/f/live.qmr"));
    live->stopRecording(true);

    // A stream of the streams folder itself is found by its bare name.
    ZQLiveStreamPtr root = manager->getLiveStream(ZQString(u"top"), true);
    ASSERT_TRUE(manager->recordStream(ZQString(u"top"), 0, true, false));
    flag = true;
    EXPECT_TRUE(manager->clearStreams(ZQString(u"top"), flag));
    EXPECT_FALSE(flag);
    EXPECT_TRUE(root->getRecording() && root->getRecording()->isRecording());
    root->stopRecording(true);
}

TEST_F(ClearStreamsTest, NothingIsClearedOnceTheInstanceIsGone) {
    store("streams/a");
    manager->shutdown();
    EXPECT_FALSE(clear("/"));
    EXPECT_TRUE(fs::exists(dir.path / "streams/a.qmr"));
}

} // namespace
