#include <gtest/gtest.h>

#include <string>

#include "RecordingTestSupport.h"
#include "StoreHost.h"
#include "streams/ZQRecordedStreamCache.h"
#include "streams/ZQStreamManager.h"

using namespace rectest;

namespace {

TEST(RecordedPathTest, VirtualDirectoriesComeBeforeTheStreamsFolderAndNamesAreCheckedFirst) {
    TempDir dir;
    ZQRefPtr<MappedHost> host(new MappedHost(dir.zq("streams"), dir.zq("phys")));
    ZQStreamManagerPtr manager(new ZQStreamManager(ZQStreamHostPtr(host.get()), ZQXmlElementPtr()));
    struct Case {
        const char* name;
        bool ok;
        std::string path;
    } cases[] = {
        {"clip", true, dir.str("streams/clip")},
        {"sub/clip", true, dir.str("streams/sub/clip")},
        {"vod/clip", true, dir.str("phys/clip")},
        {"vod/a/clip", true, dir.str("phys/a/clip")},
        // A mapped directory does not let a name climb out of it, nor is a bad name given the storage root.
        {"vod/../clip", false, ""},
        {"vod/./clip", false, ""},
        {"..", false, ""},
        {"", false, ""},
        {"/vod/clip", false, ""},
        {"a//b", false, ""},
    };
    for (const Case& c : cases) {
        ZQString path;
        bool ok = manager->recordedPath(ZQString(c.name), path);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(std::string(path.toUtf8().c_str()), c.path) << c.name;
        }
    }
    manager->shutdown();
}

TEST(RecordedPathTest, RecordingAndPlaybackUseTheMappedFolder) {
    TempDir dir;
    ZQRefPtr<MappedHost> host(new MappedHost(dir.zq("streams"), dir.zq("phys")));
    ZQStreamManagerPtr manager(new ZQStreamManager(ZQStreamHostPtr(host.get()), ZQXmlElementPtr()));
    ZQLiveStreamPtr live = manager->getLiveStream(u"vod/clip", true);
    ASSERT_TRUE(live);
    ASSERT_TRUE(manager->recordStream(u"vod/clip", 0, true, false));
    live->stopRecording(true);
    EXPECT_TRUE(std::filesystem::exists(dir.path / "phys/clip.qmr"));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "streams/vod/clip.qmr"));
    EXPECT_TRUE(manager->hasRecorded(u"vod/clip"));
    EXPECT_TRUE(manager->openRecorded(u"vod/clip"));
    EXPECT_FALSE(manager->hasRecorded(u"clip"));
    manager->shutdown();
}

} // namespace
