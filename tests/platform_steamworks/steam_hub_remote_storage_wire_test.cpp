// A linked process's remote storage, the link's side and the hub program's together: files larger
// than a frame travel in parts and land whole in the user's folder at the hub program, names that
// would leave it are refused, and parts that do not belong to the transfer under way change
// nothing.
#include "platform/steamworks/steam_hub.h"
#include "platform/steamworks/steam_hub_remote_storage.h"
#include "platform/steamworks/steam_hub_remote_storage_wire.h"
#include "platform/steamworks/steam_hub_server.h"
#include "tests/platform_steamworks/direct_hub_caller.h"
#include "tests/platform_steamworks/hub_user_ids.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace korvalin::steamworks {
namespace {

using test::ada;

class LinkedRemoteStorageTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(link.hello()); }
    void TearDown() override { hub_reset(); }
    // Before the link says hello.
    bool add_ada() {
        hub_reset();
        hub_add_user({ada, "Ada", "english", "GB", true, false, directory / "ada"});
        return true;
    }

    std::string folder() const { return directory / "ada/cloud/480"; }
    std::string read(const char* name, int32_t capacity) {
        std::string bytes(size_t(capacity), '\0');
        bytes.resize(size_t(storage.file_read(name, bytes.data(), capacity)));
        return bytes;
    }
    // A raw request of the area, and the u8 or u32 its reply starts with.
    uint32_t ask(RemoteStorageCall call, void (*fields)(FrameWriter&), bool number = false) {
        FrameWriter frame(0, uint8_t(HubRequest::remote_storage));
        frame.u8(uint8_t(call));
        fields(frame);
        std::vector<uint8_t> reply;
        FrameReader in = link.call(frame, reply);
        return number ? in.u32() : in.u8();
    }

    test::TempDirectory directory;
    bool added = add_ada();
    HubServer server{480};
    test::DirectHubCaller link{server, 1, "Ada"};
    LinkedRemoteStorage storage{link};
};

TEST_F(LinkedRemoteStorageTest, AFileOfSeveralPartsIsWrittenAndReadWhole) {
    std::string big = test::counting_bytes(2 * remote_storage_part + 17);
    ASSERT_TRUE(storage.file_write("big.sav", big.data(), int32_t(big.size())));
    EXPECT_EQ(test::read_whole_file(folder() + "/big.sav"), big);
    EXPECT_TRUE(storage.file_exists("big.sav"));
    EXPECT_EQ(storage.file_size("big.sav"), int32_t(big.size()));
    EXPECT_EQ(read("big.sav", int32_t(big.size()) + 5), big);
    // A smaller capacity gets the file's first bytes, across a part boundary too.
    EXPECT_EQ(read("big.sav", int32_t(remote_storage_part) + 3),
              big.substr(0, remote_storage_part + 3));

    // A smaller write replaces it whole; nothing of the staged parts before it is left.
    ASSERT_TRUE(storage.file_write("big.sav", "xy", 2));
    EXPECT_EQ(read("big.sav", 100), "xy");
    ASSERT_TRUE(storage.file_write("empty", "", 0));
    EXPECT_TRUE(storage.file_exists("empty"));
    EXPECT_EQ(read("empty", 10), "");

    EXPECT_TRUE(storage.is_cloud_enabled_for_app());
    EXPECT_TRUE(storage.file_forget("big.sav"));
    EXPECT_TRUE(storage.file_delete("big.sav"));
    EXPECT_FALSE(storage.file_exists("big.sav"));
    EXPECT_FALSE(storage.file_forget("big.sav"));
    EXPECT_FALSE(storage.file_delete("big.sav"));
    EXPECT_EQ(read("big.sav", 10), "");
}

TEST_F(LinkedRemoteStorageTest, NamesThatWouldLeaveTheUsersFolderAreRefused) {
    std::string long_name(remote_storage_max_name + 1, 'n');
    for (const char* name : {"", "../escape", "a/b", "a\\b", "..", ".", long_name.c_str()}) {
        EXPECT_FALSE(storage.file_write(name, "x", 1)) << name;
        EXPECT_FALSE(storage.file_exists(name)) << name;
    }
    // A NUL inside a name would cut it to another file's name.
    EXPECT_EQ(ask(RemoteStorageCall::write_begin, [](FrameWriter& f) { f.u32(1); }), 1u);
    EXPECT_EQ(ask(RemoteStorageCall::write_part, [](FrameWriter& f) { f.blob("x", 1); }), 1u);
    EXPECT_EQ(ask(RemoteStorageCall::write_end,
                  [](FrameWriter& f) {
                      f.u8(3);
                      f.u8(0);
                      f.bytes().insert(f.bytes().end(), {'a', '\0', 'b'});
                  }),
              0u);
    // No file was made anywhere.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory.path()))
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}

TEST_F(LinkedRemoteStorageTest, PartsOutsideTheTransferChangeNothing) {
    ASSERT_TRUE(storage.file_write("f", "abcd", 4));
    // A write that ends short, and more bytes than a write announced: the file stays. The
    // process gives a write up when a part is refused, so the hub gives it up too.
    EXPECT_EQ(ask(RemoteStorageCall::write_begin, [](FrameWriter& f) { f.u32(3); }), 1u);
    EXPECT_EQ(ask(RemoteStorageCall::write_part, [](FrameWriter& f) { f.blob("wx", 2); }), 1u);
    EXPECT_EQ(ask(RemoteStorageCall::write_end, [](FrameWriter& f) { f.text("f"); }), 0u);
    EXPECT_EQ(ask(RemoteStorageCall::write_begin, [](FrameWriter& f) { f.u32(3); }), 1u);
    EXPECT_EQ(ask(RemoteStorageCall::write_part, [](FrameWriter& f) { f.blob("wxyz", 4); }), 0u);
    EXPECT_EQ(ask(RemoteStorageCall::write_part, [](FrameWriter& f) { f.blob("wx", 2); }), 0u);
    EXPECT_EQ(ask(RemoteStorageCall::write_end, [](FrameWriter& f) { f.text("f"); }), 0u);
    EXPECT_EQ(read("f", 10), "abcd");
    EXPECT_EQ(ask(RemoteStorageCall::write_begin,
                  [](FrameWriter& f) { f.u32(uint32_t(remote_storage_max_file_size) + 1); }),
              0u);
    EXPECT_EQ(ask(RemoteStorageCall::write_part, [](FrameWriter& f) { f.blob("w", 1); }), 0u);

    // A later part of a read is of the file whose read began last, never of another.
    ASSERT_TRUE(storage.file_write("g", "0123456789", 10));
    EXPECT_EQ(ask(
                  RemoteStorageCall::read,
                  [](FrameWriter& f) {
                      f.text("f");
                      f.u32(0);
                      f.u32(100);
                  },
                  true),
              4u);
    EXPECT_EQ(ask(
                  RemoteStorageCall::read,
                  [](FrameWriter& f) {
                      f.text("g");
                      f.u32(2);
                      f.u32(100);
                  },
                  true),
              0u);
}

// Staged bytes are held from a write's start to its end or abandonment, and a read's copy until
// its last part is out; together they stay within the hub's budget, which a process that goes
// gives back.
TEST_F(LinkedRemoteStorageTest, StagedBytesAreBoundedAndFreedWhenAWriteIsGivenUp) {
    std::string big = test::counting_bytes(remote_storage_part + 5);
    ASSERT_TRUE(storage.file_write("big", big.data(), int32_t(big.size())));
    EXPECT_EQ(read("big", int32_t(big.size())), big);
    EXPECT_EQ(hub_staged_bytes(), 0u) << "a finished write or read keeps nothing";

    EXPECT_EQ(ask(RemoteStorageCall::write_begin, [](FrameWriter& f) { f.u32(10); }), 1u);
    EXPECT_EQ(ask(RemoteStorageCall::write_part, [](FrameWriter& f) { f.blob("abc", 3); }), 1u);
    EXPECT_EQ(hub_staged_bytes(), 10u);
    EXPECT_EQ(ask(RemoteStorageCall::write_part,
                  [](FrameWriter& f) { f.blob("too many bytes", 14); }),
              0u);
    EXPECT_EQ(hub_staged_bytes(), 0u) << "freed when the write is given up";

    // Processes announcing the largest file each: the budget takes as many as fit.
    size_t fit = hub_max_staged_bytes / size_t(remote_storage_max_file_size);
    std::vector<std::unique_ptr<test::DirectHubCaller>> others;
    auto begin = [](test::DirectHubCaller& caller, size_t size) {
        FrameWriter frame(0, uint8_t(HubRequest::remote_storage));
        frame.u8(uint8_t(RemoteStorageCall::write_begin));
        frame.u32(uint32_t(size));
        std::vector<uint8_t> reply;
        return caller.call(frame, reply).u8();
    };
    size_t largest = size_t(remote_storage_max_file_size);
    for (size_t i = 0; i <= fit; ++i) {
        others.push_back(std::make_unique<test::DirectHubCaller>(server, 10 + i, "Ada"));
        ASSERT_TRUE(others.back()->hello());
        EXPECT_EQ(begin(*others.back(), largest), i < fit ? 1u : 0u) << i;
    }
    size_t left = hub_max_staged_bytes - fit * largest;
    EXPECT_EQ(hub_staged_bytes(), fit * largest);
    EXPECT_EQ(begin(link, left + 1), 0u) << "no room left";
    // The first one goes away (its hello again starts it afresh): its share is free again.
    ASSERT_TRUE(test::DirectHubCaller(server, 10, "Ada").hello());
    EXPECT_EQ(begin(*others.back(), largest), 1u);
    EXPECT_EQ(begin(link, left + 1), 0u);
    EXPECT_EQ(begin(link, left), 1u);
    others.clear();
    server.expire(HubServer::idle_limit + 1);
    EXPECT_EQ(hub_staged_bytes(), 0u);
}

} // namespace
} // namespace korvalin::steamworks
