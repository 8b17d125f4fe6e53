// The same descriptions read from a bundle and from an unpacked data directory: both forms must
// choose the same variants and give the same data and stream data.
#include "foundation/text/id_hash.h"
#include "resource/bundle.h"
#include "resource/exploded_database_file_system.h"
#include "tests/resource/byte_strings.h"
#include "tests/resource/data_form.h"
#include "tests/support/data_fixture.h"
#include "tests/support/locked_test_allocator.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvalin {
namespace {

namespace writer = data_writer;
using test::Form;
using test::read_archive;

// missing starts as true, so a Read that nothing filled in counts as not found. An empty stream
// stands for a variant without stream data.
struct Read {
    bool missing = true;
    std::string data;
    std::string stream;
};

// The resources of one written package, read in the order asked, each under its own
// preference order.
class FormReader {
public:
    // Writes the package to disk in the asked form and opens it, so exactly one of bundle_ and
    // database_ is set afterwards. The unpacked form is written from the merged package, since
    // that directory holds base and patches as one set of resources.
    FormReader(Form form, const writer::Package& package, const std::string& directory,
               Allocator& allocator)
        : allocator_(allocator), disk_(directory.c_str()) {
        if (form == Form::bundle) {
            writer::write_bundle(directory, package);
            std::string name = writer::bundle_file_name(package.name);
            bundle_ = make_object<Bundle>(allocator, &disk_, name.c_str(),
                                          (name + ".stream").c_str(), allocator);
            Array<PackageEntry> entries(allocator);
            EXPECT_TRUE(bundle_->open(entries));
        } else {
            writer::write_unpacked(directory, writer::merged(package));
            database_ = create_exploded_database(allocator, directory.c_str(), allocator);
            EXPECT_NE(database_, nullptr);
        }
    }

    // Runs before the members are destroyed, so the bundle goes while the disk_ it points to still
    // exists. One of the two pointers is still null here.
    ~FormReader() {
        delete_object(allocator_, bundle_);
        delete_object(allocator_, database_);
    }

    Read read(const std::string& type, const std::string& name,
              const std::vector<std::string>& order) {
        // Property names become ids in the same order, most preferred first. The order is set anew
        // on each read, so nothing carries over from the read before.
        Array<u64> ids(allocator_);
        for (const std::string& property : order)
            ids.push_back(writer::id_of(property));
        u64 type_id = writer::id_of(type);
        u64 name_id = writer::id_of(name);
        Read result;
        if (bundle_) {
            bundle_->set_property_order(ids);
            BundleEntry entry = bundle_->open_entry(type_id, name_id);
            result.missing = entry.missing;
            if (entry.missing)
                return result;
            result.data = read_archive(entry.archive);
            // A stream size of 0 means the variant has no stream data, and then no stream is
            // opened.
            if (entry.stream_size != 0)
                result.stream = read_archive(
                    bundle_->open_stream(i32(entry.stream_offset), i32(entry.stream_size))
                        .take_archive());
        } else if (database_) {
            database_->set_property_order(ids);
            SharedHandle<InputStream> stream = database_->open(type_id, name_id, allocator_);
            // The database reports a missing resource by a null handle, where the bundle sets a
            // flag in its entry.
            result.missing = !stream;
            if (!stream)
                return result;
            // has() must agree with an open that has just succeeded.
            EXPECT_TRUE(database_->has(type_id, name_id));
            result.data = read_archive(InputArchive(stream, 0, stream->size));
            Array<const DatabaseRecord*> records(allocator_);
            database_->find_records(type_id, name_id, records);
            // The records cover every variant of the resource, not just the chosen one. Stream
            // data is asked for if any of them has some, and the archive may still come back
            // without a stream; result.stream then stays empty, as in the bundle branch.
            bool streamed = false;
            for (const DatabaseRecord* record : records)
                streamed = streamed || database_->record_has_stream(*record);
            if (streamed) {
                InputArchive archive = database_->open_stream(type_id, name_id).take_archive();
                if (archive.stream)
                    result.stream = read_archive(archive);
            }
        }
        return result;
    }

    Bundle* bundle() { return bundle_; }

private:
    Allocator& allocator_;
    DiskFileSystem disk_;
    Bundle* bundle_ = nullptr;
    ExplodedDatabaseFileSystem* database_ = nullptr;
};

// Runs each test once for each form. The file queue must exist before a reader is made; readers
// are locals of the test bodies, so they are gone before TearDown ends the queue.
class DataForms : public testing::TestWithParam<Form> {
protected:
    void SetUp() override { create_file_queue(default_allocator(), registry, allocator); }

    void TearDown() override {
        destroy_file_queue(default_allocator());
        // Counted after the queue is destroyed, because the queue was given this allocator too.
        EXPECT_EQ(allocator.live_blocks(), 0u);
    }

    test::TempDirectory directory;
    ThreadRegistry registry{"main"};
    test::LockedTestAllocator allocator;
};

// Keeps the tables short: a variant is its properties, its data and, if given, its stream data.
writer::Variant variant(std::vector<std::string> properties, std::string data,
                        std::string stream = "") {
    return {std::move(properties), std::move(data), std::move(stream)};
}

struct ChoiceCase {
    const char* what;
    std::vector<writer::Variant> variants;
    std::vector<std::string> order;
    const char* chosen; // null: missing
};

TEST_P(DataForms, ChooseVariantsByThePreferenceOrder) {
    // A variant is eligible only if all its properties are in the order, and earlier properties
    // weigh more. With the order A, B, the variant {A, B} beats {A}, which beats {B}; {A, C} is
    // out because of C, so the variant without properties wins. An empty order leaves only that
    // one eligible, and with no eligible variant the resource is missing.
    const ChoiceCase cases[] = {
        {"a preferred property", {variant({"A"}, "A"), variant({}, "none")}, {"A"}, "A"},
        {"mask 0 without an order", {variant({"A"}, "A"), variant({}, "none")}, {}, "none"},
        {"the earlier of equals",
         {variant({"A"}, "first"), variant({"A"}, "second")},
         {"A"},
         "first"},
        {"both preferred beat one",
         {variant({"B"}, "B"), variant({"A", "B"}, "AB"), variant({"A"}, "A")},
         {"A", "B"},
         "AB"},
        {"the more preferred of two", {variant({"B"}, "B"), variant({"A"}, "A")}, {"A", "B"}, "A"},
        {"the less preferred alone", {variant({"B"}, "B"), variant({"A"}, "A")}, {"B"}, "B"},
        {"never a property outside the order",
         {variant({"A", "C"}, "AC"), variant({}, "none")},
         {"A", "B"},
         "none"},
        {"ids the list lacks are ignored",
         {variant({"A"}, "A"), variant({}, "none")},
         {"unlisted", "A"},
         "A"},
        {"nothing eligible", {variant({"C"}, "C")}, {"A"}, nullptr},
        {"no variants", {}, {"A"}, nullptr},
    };
    // The package lists A, B and C but not "unlisted", which one case puts first in its order:
    // such an id must not disturb the choice of A.
    writer::Package package{"choices", {{"A", "B", "C"}, {}}, {}};
    // Each case becomes a resource named after its description, so the descriptions must differ.
    // All of them share one package and one reader.
    for (const ChoiceCase& c : cases)
        package.base.resources.push_back({"choice", c.what, c.variants});

    test::LogCapture log;
    FormReader reader(GetParam(), package, directory.path(), allocator);
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.what);
        Read read = reader.read("choice", c.what, c.order);
        EXPECT_EQ(read.missing, c.chosen == nullptr);
        // A missing resource has no data to compare, and chosen is null then.
        if (c.chosen) {
            EXPECT_EQ(read.data, c.chosen);
        }
    }
}

TEST_P(DataForms, GiveTheChosenVariantsStreamData) {
    // The streams have different lengths (12, 10, 20 and 70000 bytes) and contents, so a wrong
    // offset or size, or another variant's stream, shows in the comparison.
    writer::Package package{"streams", {{"A", "B"}, {}}, {}};
    package.base.resources = {
        {"texture", "first", {variant({}, "first data", "first stream")}},
        {"texture",
         "second",
         {variant({}, "plain", "0123456789"), variant({"A"}, "a", "abcdefghijklmnopqrst"),
          variant({"B"}, "b", test::random_bytes(70000))}},
        {"texture", "third", {variant({}, "no stream")}},
    };
    FormReader reader(GetParam(), package, directory.path(), allocator);
    Read first = reader.read("texture", "first", {});
    EXPECT_EQ(first.stream, "first stream");
    Read second = reader.read("texture", "second", {"B"});
    EXPECT_EQ(second.data, "b");
    EXPECT_EQ(second.stream, test::random_bytes(70000));
    // Asked with B although its only variant has no properties: the choice falls back to that one,
    // and the stream left by the earlier read must not show up.
    Read third = reader.read("texture", "third", {"B"});
    EXPECT_EQ(third.data, "no stream");
    EXPECT_EQ(third.stream, "");
}

TEST_P(DataForms, ShowTheNewestPatchOfAResource) {
    // Each patch replaces one of the two base resources: patch 0 the menu, patch 1 the boot
    // script. So the newest version of each lies in a different patch.
    writer::Package package{"patched",
                            {{},
                             {{"lua", "boot", {variant({}, "base boot")}},
                              {"lua", "menu", {variant({}, "base menu")}}}},
                            {}};
    package.patches.push_back({{}, {{"lua", "menu", {variant({}, "patch 0 menu")}}}});
    package.patches.push_back({{}, {{"lua", "boot", {variant({}, "patch 1 boot")}}}});
    // The unpacked directory is written merged, so a single reader must already give the newest
    // version of both.
    if (GetParam() == Form::unpacked) {
        FormReader reader(Form::unpacked, package, directory.path(), allocator);
        EXPECT_EQ(reader.read("lua", "boot", {}).data, "patch 1 boot");
        EXPECT_EQ(reader.read("lua", "menu", {}).data, "patch 0 menu");
        return;
    }
    writer::write_bundle(directory.path(), package);
    DiskFileSystem disk(directory.path().c_str());
    std::string base = writer::bundle_file_name("patched");
    // In bundle form each patch is a file of its own and is opened here by itself. The base file
    // must still hold its old boot script: patches add files and leave the base as it was.
    const struct {
        std::string file;
        const char* resource;
        const char* data;
    } parts[] = {{base + ".patch_1", "boot", "patch 1 boot"},
                 {base + ".patch_0", "menu", "patch 0 menu"},
                 {base, "boot", "base boot"}};
    // The two patches are numbered 0 and 1, so a number 2 must not exist.
    EXPECT_FALSE(disk.exists((base + ".patch_2").c_str()));
    for (const auto& part : parts) {
        Bundle bundle(&disk, part.file.c_str(), (part.file + ".stream").c_str(), allocator);
        Array<PackageEntry> entries(allocator);
        ASSERT_TRUE(bundle.open(entries)) << part.file;
        // The ids come from the engine's own hash here, not from the writer's id_of, so this also
        // shows that the two agree.
        BundleEntry entry = bundle.open_entry(IdHash64("lua").id, IdHash64(part.resource).id);
        ASSERT_FALSE(entry.missing);
        EXPECT_EQ(read_archive(entry.archive), part.data);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, DataForms, testing::Values(Form::bundle, Form::unpacked),
                         [](const testing::TestParamInfo<Form>& info) {
                             // The returned word ends each test's name, so a failure shows which
                             // form it came from.
                             return info.param == Form::bundle ? "Bundle" : "Unpacked";
                         });

} // namespace
} // namespace korvalin
