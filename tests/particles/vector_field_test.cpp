#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "particles/vector_field.h"
#include "particles/vector_field_program.h"
#include "particles/vector_field_world.h"
#include "physics/wind.h"
#include "tests/particles/program_time_watch.h"
#include "tests/particles/vec4.h"
#include "tests/support/log_capture.h"
#include "tools/data_writer/vector_field_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using data_writer::write_vector_field;

using test::Vec4;

// A world with one field; entries are written from text and placed in boxes.
struct FieldFixture {
    FieldFixture() : world(make_vector_field_world(default_allocator())) {
        field = world->create(IdHash32("wind").id);
    }
    ~FieldFixture() { delete_object(default_allocator(), world); }

    u32 add(const std::string& text, Vec4 min = {{-1, -1, -1, 0}}, Vec4 max = {{1, 1, 1, 0}},
            f32 duration = 1e37f) {
        blobs.push_back(write_vector_field(text));
        return field->add(settings(blobs.back(), min, max, duration));
    }
    static VectorFieldSettings settings(const std::string& blob, Vec4 min, Vec4 max, f32 duration) {
        return {blob.data(),
                u32(blob.size()),
                {min.v[0], min.v[1], min.v[2]},
                {max.v[0], max.v[1], max.v[2]},
                duration};
    }

    // The field at one point, the points' box being the point itself.
    Vec4 at(Vec4 point) {
        Vec4 result{{-7, -7, -7, -7}};
        evaluate_vector_fields(field, point.v, point.v, 1, point.v, result.v);
        return result;
    }

    VectorFieldWorld* world;
    VectorField* field;
    std::vector<std::string> blobs;
};

std::vector<f32> lanes(Vec4 v) {
    return {v.v[0], v.v[1], v.v[2], v.v[3]};
}

TEST(VectorField, NoEntryThatMeetsThePointsRunsNothingAndGivesZeros) {
    FieldFixture f;
    set_vector_field_random_state(77);
    EXPECT_EQ(lanes(f.at({{0, 0, 0, 0}})), (std::vector<f32>{0, 0, 0, 0}));

    f.add("random r1", {{10, 10, 10, 0}}, {{12, 12, 12, 0}});
    EXPECT_EQ(lanes(f.at({{0, 0, 0, 0}})), (std::vector<f32>{0, 0, 0, 0}));
    // Off on one axis only is still a miss; touching is a meet.
    EXPECT_EQ(lanes(f.at({{11, 11, 9.9f, 0}})), (std::vector<f32>{0, 0, 0, 0}));
    EXPECT_EQ(vector_field_random_state(), 77u);
    EXPECT_NE(lanes(f.at({{11, 11, 10, 0}})), (std::vector<f32>{0, 0, 0, 0}));
}

// Entries that meet the points run as one program in table order: the first one's end is not
// reached, and the result enters it as zero.
TEST(VectorField, MeetingEntriesRunAsOneProgram) {
    FieldFixture f;
    f.add("add r1 r1 1,2,3,4");
    f.add("mul r1 r1 3", {{5, 5, 5, 0}}, {{6, 6, 6, 0}}); // elsewhere
    f.add("mul r1 r1 r0\nregisters 4");
    // Register 0 is the point; a program may write it without changing the caller's points.
    f.add("move r0 0\nmove r3 r0\nadd r1 r1 r3");

    std::vector<Vec4> points = {{{1, 1, 1, 1}}, {{0.5f, -1, 0, 2}}};
    const std::vector<Vec4> before = points;
    std::vector<Vec4> results(2);
    Vec4 min{{0.5f, -1, 0, 0}}, max{{1, 1, 1, 0}};
    evaluate_vector_fields(f.field, min.v, max.v, 2, points[0].v, results[0].v);
    EXPECT_EQ(lanes(results[0]), (std::vector<f32>{1, 2, 3, 4}));
    EXPECT_EQ(lanes(results[1]), (std::vector<f32>{0.5f, -2, 0, 8}));
    EXPECT_EQ(std::memcmp(points.data(), before.data(), sizeof(Vec4) * 2), 0);
}

// "time" counts from when the entry was added, in all four lanes; every slot of a variable is
// set; change keeps the start time; run-out entries go only once the time is past their end.
TEST(VectorField, EntriesKeepTheirTimeAndRunOut) {
    FieldFixture f;
    const char* twice_time = "variable time 0\nadd r1 time time";
    f.world->update(10.0f);
    u32 first = f.add(twice_time, {{-1, -1, -1, 0}}, {{1, 1, 1, 0}}, 2.0f);
    f.world->update(1.5f);
    EXPECT_EQ(lanes(f.at({})), (std::vector<f32>{3, 3, 3, 3}));

    f.blobs.push_back(write_vector_field("variable time 0\nmove r1 time"));
    ASSERT_TRUE(f.field->change(
        first, FieldFixture::settings(f.blobs.back(), {{-1, -1, -1, 0}}, {{1, 1, 1, 0}}, 2.0f)));
    EXPECT_EQ(lanes(f.at({})), (std::vector<f32>{1.5f, 1.5f, 1.5f, 1.5f}));

    f.world->update(0.5f); // exactly at its end: kept
    EXPECT_EQ(f.field->entries.size(), 1u);
    f.world->update(0.001f);
    EXPECT_EQ(f.field->entries.size(), 0u);
    EXPECT_FALSE(f.field->change(first, FieldFixture::settings(f.blobs.back(), {}, {}, 1.0f)));
}

// An entry's "time", days after it was added, still advances by each step: a minute of steps is
// a minute of it, and once past the first hour it stays past the first half hour.
TEST(VectorField, AnEntrysTimeKeepsItsRateAfterDays) {
    constexpr f64 day = 86400.0;
    for (f64 start : {0.0, day, 7 * day, 30 * day, 30 * day - 30}) {
        for (u32 hz : {60u, 144u}) {
            FieldFixture f;
            f.add("variable time 0\nmove r1 time");
            f.field->time = start; // where days of steps leave it
            const std::string where =
                std::to_string(start / day) + " days at " + std::to_string(hz) + " Hz";
            const f32 dt = 1.0f / f32(hz);
            test::ProgramTimeWatch watch(f.at({}).v[0]);
            for (u32 frame = 0; frame < 60 * hz; ++frame) {
                f.world->update(dt);
                watch.next(f.at({}).v[0], dt);
            }
            EXPECT_NEAR(watch.total, 60.0, 1e-3) << where;
            EXPECT_LT(watch.worst, 0.25e-3) << where;
            if (start >= 3600) {
                EXPECT_GE(watch.least, 1800.0f) << where;
            }
        }
    }
}

// Ids count up and are never handed out again; removal moves the last entry into the gap and
// expiry looks at the moved entry too.
TEST(VectorField, IdsAreNeverReusedAndRemovalKeepsTheRest) {
    FieldFixture f;
    EXPECT_EQ(f.add("move r1 1"), 0u);
    EXPECT_EQ(f.add("move r1 2", {}, {}, 0.5f), 1u);
    EXPECT_EQ(f.add("move r1 3", {}, {}, 0.5f), 2u);
    f.field->remove(0);
    f.field->remove(17);
    EXPECT_EQ(f.field->entries.size(), 2u);
    f.world->update(1.0f); // both remaining entries run out, the second after moving
    EXPECT_EQ(f.field->entries.size(), 0u);
    EXPECT_EQ(f.add("move r1 4"), 3u);
}

TEST(VectorField, RefusedProgramsAddNothingAndAreLogged) {
    FieldFixture f;
    test::LogCapture log;
    u32 kept = f.add("move r1 5");
    std::string damaged = write_vector_field("move r1 6");
    damaged[damaged.size() - 4] = 40; // its end opcode becomes a skipped word
    EXPECT_EQ(f.field->add(FieldFixture::settings(damaged, {}, {}, 1.0f)), no_vector_field_entry);
    std::string wide = write_vector_field("move r1 r63");
    wide[4] = 65; // more registers than a run has
    EXPECT_FALSE(f.field->change(kept, FieldFixture::settings(wide, {}, {}, 1.0f)));
    EXPECT_TRUE(log.contains("Vector field program refused: no end opcode"));
    EXPECT_TRUE(log.contains("refused: a register count outside its channels and 64"));
    EXPECT_EQ(f.field->entries.size(), 1u);
    EXPECT_EQ(lanes(f.at({})), (std::vector<f32>{5, 5, 5, 5}));
    EXPECT_EQ(f.add("move r1 7"), 1u);
}

TEST(VectorFieldWorld, FieldsAreFoundByNameAndTheWindUsesThem) {
    FieldFixture f;
    EXPECT_EQ(f.world->find(IdHash32("wind").id), f.field);
    EXPECT_EQ(f.field->tag, VectorField::type_tag);
    EXPECT_EQ(f.world->find(IdHash32("calm").id), nullptr);
    VectorField* second = f.world->create(IdHash32("wind").id);
    EXPECT_EQ(f.world->find(IdHash32("wind").id), f.field); // the first of that id
    f.world->remove(IdHash32("wind").id);
    EXPECT_EQ(f.world->find(IdHash32("wind").id), second);
    f.world->remove(IdHash32("calm").id);

    ASSERT_EQ(wind_field_evaluator(), &evaluate_vector_fields);
    f.field = second;
    f.add("move r1 0,0,2,0");
    Vec4 point{}, wind{};
    wind_field_evaluator()(second, point.v, point.v, 1, point.v, wind.v);
    EXPECT_EQ(lanes(wind), (std::vector<f32>{0, 0, 2, 0}));
}

} // namespace
} // namespace korvalin
