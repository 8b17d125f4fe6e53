/*
 * Collects a unit's physics statements and turns them into the binary block of its bodies. Each
 * statement is checked and stored in State; write then lays out a shared collection (materials,
 * meshes), a per-unit collection (actors, shapes, joints), tables that point into them, and a
 * footer with the offsets. References between objects are places in those collections, so the
 * order of writing decides them. A shape joins the latest actor, so it must come after it; meshes,
 * materials and joint actors are looked up in write and may come in any order.
 */
#include "tools/data_writer/unit_physics_writer.h"

#include "platform/physx/collection_format.h"
#include "platform/physx/filtering.h"
#include "platform/physx/geometry.h"
#include "platform/physx/shape.h"
#include "tools/data_writer/data_writer.h"
#include "tools/data_writer/physics_cooking.h"
#include "tools/data_writer/put_bytes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <stdexcept>
#include <vector>

namespace korvalin::data_writer {

namespace {

using physx::CollectionKind;
using physx::GeometryType;
using Vec = std::array<float, 3>;

// The lower 62 bits are free for masks from the text; this is also the largest mask a statement
// may give, which keeps bit 62 clear for the response flag.
constexpr uint64_t all_masks = (uint64_t(1) << 62) - 1;
constexpr uint64_t contact_response = uint64_t(1) << 62;
constexpr uint32_t footer_bytes = 128;

struct Material {
    uint32_t name;
    float values[3];
    uint32_t combine[2];
    uint32_t override_id;
};

struct Mesh {
    uint32_t name;
    CollectionKind kind;
    std::string cooked;
};

// What size holds depends on the type. A box, sphere or capsule fills it from slot 0; a mesh shape
// leaves slot 0 unused and keeps its three scales in slots 1 to 3, because write puts the mesh
// reference in the first place.
struct Shape {
    GeometryType type;
    float size[4];
    uint32_t mesh;
    uint32_t material; // 0: the first material
    Vec position;
    float rotation[4]; // a quaternion x, y, z, w
    uint32_t flags;
    uint64_t masks[2];
    bool response;
    uint32_t override_id;
};

// position is where the actor stands in the data; joints subtract it to get their local frames.
// shapes keeps text order, and a shape's place there goes into the shape table.
struct Actor {
    uint32_t name, node;
    uint32_t kind; // 0 static, 1 dynamic, 2 kinematic
    Vec position;
    uint32_t create;
    float mass, damping[2];
    Vec velocity, angular;
    int32_t events[6];
    bool no_gravity;
    std::vector<Shape> shapes;
};

// Actors are held by id and resolved in write, so a joint may be stated before the actors it
// names.
struct Joint {
    uint32_t actors[2]; // 0: the world
    Vec anchor;
    bool limited;
    float cone;
    float breaking[2];
};

Vec vec(const Statement& s, const std::string& key, Vec otherwise) {
    if (!s.has(key))
        return otherwise;
    std::vector<std::string> parts = split(s.option(key), ',');
    if (parts.size() != 3)
        throw std::invalid_argument(key + " takes 3 numbers");
    return {number(parts[0]), number(parts[1]), number(parts[2])};
}

// Empty text gives an empty list rather than an error, which lets a plane or a convex shape leave
// out its sizes.
std::vector<float> numbers(const std::string& text) {
    std::vector<float> out;
    if (text.empty())
        return out;
    for (const std::string& part : split(text, ','))
        out.push_back(number(part));
    return out;
}

// 0 serves as "none" throughout: no material, no override, or the world as a joint's side.
uint32_t id_or_zero(const std::string& name) {
    return name.empty() ? 0 : id32_of(name);
}

void u32(std::string& out, uint32_t value) {
    put(out, value);
}

// The rotation goes first, then the position. Without a rotation the identity quaternion is
// written.
void pose(std::string& out, const Vec& position, const float (&rotation)[4] = {0, 0, 0, 1}) {
    for (float q : rotation)
        put_f32(out, q);
    for (float p : position)
        put_f32(out, p);
}

// The body's size stands before the body, so bodies of different length can follow each other;
// callers must finish the body first.
void object(std::string& out, CollectionKind kind, const std::string& body) {
    u32(out, uint32_t(kind));
    u32(out, uint32_t(body.size()));
    out += body;
}

// An object's place in this list, counted from 0, is the number other objects refer to it by, so
// the list must not be reordered once references are written.
std::string collection(const std::vector<std::string>& objects) {
    std::string out;
    u32(out, physx::collection_tag);
    u32(out, physx::collection_version);
    u32(out, uint32_t(objects.size()));
    for (const std::string& o : objects)
        out += o;
    return out;
}

} // namespace

struct UnitPhysicsWriter::State {
    std::string base;
    NodePosition node_position;
    std::vector<Material> materials;
    std::vector<Mesh> meshes;
    std::vector<Actor> actors;
    std::vector<std::pair<uint32_t, Joint>> joints;
    Vec reference{0, 0, 0};

    void material(const Statement& s);
    void mesh(const Statement& s);
    void actor(const Statement& s);
    void shape(Statement s);
    void joint(const Statement& s);
    std::string write() const;
};

void UnitPhysicsWriter::State::material(const Statement& s) {
    s.allow({"static", "dynamic", "restitution", "combine", "override"});
    s.no_more_words();
    // The three values keep the order static, dynamic, restitution, in which write puts them out.
    Material m{id32_of(s.name),
               {s.number("static", 0.5f), s.number("dynamic", 0.5f), s.number("restitution", 0.1f)},
               {0, 0},
               id_or_zero(s.option("override"))};
    std::vector<float> combine = numbers(s.option("combine", "0,0"));
    // The range is tested on the floats, since turning a negative float into an unsigned number is
    // undefined.
    if (combine.size() != 2 || combine[0] < 0 || combine[0] > 3 || combine[1] < 0 || combine[1] > 3)
        throw std::invalid_argument("combine takes two modes from 0 to 3");
    m.combine[0] = uint32_t(combine[0]);
    m.combine[1] = uint32_t(combine[1]);
    materials.push_back(m);
}

// Makes or reads the source text for a mesh and cooks it at once, so State keeps finished bytes.
// When several sources are given, flat wins over box and box over cook.
void UnitPhysicsWriter::State::mesh(const Statement& s) {
    s.allow({"kind", "cook", "box", "flat"});
    s.no_more_words();
    std::string kind = s.option("kind");
    std::string text;
    if (s.has("flat")) {
        std::vector<float> counts = numbers(s.option("flat"));
        // Writing the test as !(x >= 2) also refuses a value that is not a number. The floor
        // comparison refuses fractions, which the counting loops below would round up.
        if (kind != "height_field" || counts.size() != 2 || !(counts[0] >= 2) ||
            !(counts[1] >= 2) || counts[0] != std::floor(counts[0]) ||
            counts[1] != std::floor(counts[1]))
            throw std::invalid_argument("flat=C,R makes a height field of 2 x 2 samples or more");
        // flat=3,2 gives the line "row 0 0 0" twice: the first count is samples in a row, the
        // second the number of rows.
        std::string row = "row";
        for (float c = 0; c < counts[0]; ++c)
            row += " 0";
        for (float r = 0; r < counts[1]; ++r)
            text += row + "\n";
    } else if (s.has("box")) {
        Vec box = vec(s, "box", {});
        text = "box " + std::to_string(box[0]) + " " + std::to_string(box[1]) + " " +
               std::to_string(box[2]) + "\n";
    } else if (s.has("cook")) {
        text = read_source_file(s.option("cook"), base);
    } else {
        throw std::invalid_argument(
            "a physics mesh is cooked from cook=PATH, box=X,Y,Z or (a height field) flat=C,R");
    }
    // The box text describes a shape that the convex cook alone takes, so the other two kinds
    // refuse it.
    if (kind == "convex")
        meshes.push_back({id32_of(s.name), CollectionKind::convex_mesh, cook_convex_mesh(text)});
    else if (kind == "triangle" && !s.has("box"))
        meshes.push_back(
            {id32_of(s.name), CollectionKind::triangle_mesh, cook_triangle_mesh(text)});
    else if (kind == "height_field" && !s.has("box"))
        meshes.push_back({id32_of(s.name), CollectionKind::height_field, cook_height_field(text)});
    else
        throw std::invalid_argument("a physics mesh is a convex, triangle or height_field mesh "
                                    "(a box only convex)");
}

void UnitPhysicsWriter::State::actor(const Statement& s) {
    // The flag is read from a copy, so s stays as it came, and the checks for leftover options and
    // words run on that copy after the flag.
    Statement words = s;
    bool no_gravity = words.flag("no_gravity");
    words.allow(
        {"kind", "node", "position", "create", "mass", "damping", "velocity", "angular", "events"});
    words.no_more_words();
    Actor a{};
    a.name = id32_of(s.name);
    // Without a node option the actor drives the node that has its own name.
    a.node = id32_of(s.option("node", s.name));
    std::string kind = s.option("kind", "dynamic");
    if (kind != "static" && kind != "dynamic" && kind != "kinematic")
        throw std::invalid_argument("an actor is static, dynamic or kinematic");
    a.kind = kind == "static" ? 0 : kind == "dynamic" ? 1 : 2;
    float at[3] = {0, 0, 0};
    // A position in the text wins, then the node's own from the callback, then the origin. The
    // callback may be empty, as it is in unit_physics_data, so it is tested before the call.
    if (!s.has("position") && node_position && node_position(a.node, at))
        a.position = {at[0], at[1], at[2]};
    else
        a.position = vec(s, "position", {0, 0, 0});
    a.create = uint32_t(whole(s.option("create", "1"), 1));
    a.mass = s.number("mass", 1.0f);
    std::vector<float> damping = numbers(s.option("damping", "0.01,0.05"));
    if (damping.size() != 2)
        throw std::invalid_argument("damping takes 2 numbers");
    a.damping[0] = damping[0];
    a.damping[1] = damping[1];
    a.velocity = vec(s, "velocity", {0, 0, 0});
    a.angular = vec(s, "angular", {0, 0, 0});
    // Six numbers, each -1 by default; they are written unchanged as the last part of the actor's
    // record.
    std::vector<std::string> events = split(s.option("events", "-1,-1,-1,-1,-1,-1"), ',');
    if (events.size() != 6)
        throw std::invalid_argument("events takes 6 numbers");
    for (int i = 0; i < 6; ++i)
        a.events[i] = int32_t(std::stol(events[size_t(i)]));
    a.no_gravity = no_gravity;
    actors.push_back(a);
}

void UnitPhysicsWriter::State::shape(Statement s) {
    if (actors.empty())
        throw std::invalid_argument("a physics shape belongs to a physics actor");
    // The flags are read before allow and no_more_words run, so those judge what is left of the
    // statement.
    bool trigger = s.flag("trigger"), no_collision = s.flag("no_collision"),
         no_query = s.flag("no_query"), no_response = s.flag("no_response");
    s.allow({"size", "mesh", "scale", "material", "position", "rotation", "masks", "override"});
    s.no_more_words();
    // Each name gives the type and how many numbers size must have. Height fields take their three
    // scales through size; convex and triangle meshes take none there and use scale.
    static const std::map<std::string, std::pair<GeometryType, size_t>> kinds = {
        {"sphere", {GeometryType::sphere, 1}},
        {"box", {GeometryType::box, 3}},
        {"capsule", {GeometryType::capsule, 2}},
        {"plane", {GeometryType::plane, 0}},
        {"convex", {GeometryType::convex_mesh, 0}},
        {"triangle", {GeometryType::triangle_mesh, 0}},
        {"height_field", {GeometryType::height_field, 3}},
    };
    auto kind = kinds.find(s.name);
    if (kind == kinds.end())
        throw std::invalid_argument("unknown shape kind '" + s.name + "'");
    Shape shape{};
    shape.type = kind->second.first;
    std::vector<float> size = numbers(s.option("size"));
    if (size.size() != kind->second.second)
        throw std::invalid_argument("a " + s.name + " takes " +
                                    std::to_string(kind->second.second) + " sizes");
    bool mesh = shape.type == GeometryType::convex_mesh ||
                shape.type == GeometryType::triangle_mesh ||
                shape.type == GeometryType::height_field;
    // Refuses both mistakes at once: a mesh shape without a mesh, and a simple shape with one.
    if (mesh != s.has("mesh"))
        throw std::invalid_argument(mesh ? "a mesh shape names its mesh"
                                         : "only mesh shapes name a mesh");
    if (mesh) {
        shape.mesh = id32_of(s.option("mesh"));
        Vec scale = vec(s, "scale", {1, 1, 1});
        // A height field's scales come from size and a scale option on it has no effect; other
        // meshes default to 1,1,1.
        const float* values = shape.type == GeometryType::height_field ? size.data() : scale.data();
        // Slots 1 to 3, as slot 0 gives way to the mesh reference: scale=2,1,1 is stored as 0, 2,
        // 1, 1.
        for (int i = 0; i < 3; ++i)
            shape.size[i + 1] = values[i];
    } else {
        // Unused slots keep the 0 from Shape{}: a box of 1,2,3 is stored as 1, 2, 3, 0.
        for (size_t i = 0; i < size.size(); ++i)
            shape.size[i] = size[i];
    }
    shape.material = id_or_zero(s.option("material"));
    shape.position = vec(s, "position", {0, 0, 0});
    std::vector<float> rotation = numbers(s.option("rotation", "0,0,0,1"));
    if (rotation.size() != 4)
        throw std::invalid_argument("rotation takes a quaternion X,Y,Z,W");
    std::copy(rotation.begin(), rotation.end(), shape.rotation);
    shape.flags = physx::shape_flag_visualization;
    // A trigger gets neither the simulation nor the query flag, so no_collision and no_query
    // change nothing on it.
    if (trigger)
        shape.flags |= physx::shape_flag_trigger;
    else if (!no_collision)
        shape.flags |= physx::shape_flag_simulation;
    if (!trigger && !no_query)
        shape.flags |= physx::shape_flag_scene_query;
    // Without masks every one of the 62 bits is set on both sides.
    shape.masks[0] = shape.masks[1] = all_masks;
    if (s.has("masks")) {
        std::vector<std::string> masks = split(s.option("masks"), ',');
        if (masks.size() != 2)
            throw std::invalid_argument("masks takes 2 masks");
        shape.masks[0] = whole(masks[0], all_masks);
        shape.masks[1] = whole(masks[1], all_masks);
    }
    shape.response = !no_response;
    shape.override_id = id_or_zero(s.option("override"));
    // Copied into the latest actor; this is why a shape before the first actor is refused at the
    // top.
    actors.back().shapes.push_back(shape);
}

void UnitPhysicsWriter::State::joint(const Statement& s) {
    s.allow({"actors", "anchor", "cone", "break"});
    s.no_more_words();
    std::vector<std::string> names = split(s.option("actors"), ',');
    if (names.empty() || names.size() > 2)
        throw std::invalid_argument("a joint names one or two actors");
    Joint j{};
    // An empty name becomes 0, the world, on either side; a single name leaves the second side as
    // the world.
    j.actors[0] = id_or_zero(names[0]);
    j.actors[1] = names.size() > 1 ? id_or_zero(names[1]) : 0;
    if (!j.actors[0] && !j.actors[1])
        throw std::invalid_argument("a joint joins at least one actor");
    if (!s.has("anchor"))
        throw std::invalid_argument("a joint has an anchor");
    j.anchor = vec(s, "anchor", {});
    // The limit depends on the option being there, not on its value: cone=0 still limits the
    // joint, with an angle of 0.
    j.limited = s.has("cone");
    j.cone = s.number("cone", 0.0f);
    // The default is the largest finite float, a force and torque that are not reached in
    // practice.
    std::vector<float> breaking = numbers(s.option("break", "3.4028235e38,3.4028235e38"));
    if (breaking.size() != 2)
        throw std::invalid_argument("break takes a force and a torque");
    j.breaking[0] = breaking[0];
    j.breaking[1] = breaking[1];
    joints.emplace_back(id32_of(s.name), j);
}

// Builds both collections as lists of finished objects, recording each object's place as it is
// added, then joins them with the tables and the footer. It works on a copy of the materials and
// changes nothing in State, so it can be called again.
std::string UnitPhysicsWriter::State::write() const {
    // The shared part: materials, then meshes; their places are their references.
    // A shape without a material takes the first, so there must be one.
    std::vector<Material> shared_materials = materials;
    if (shared_materials.empty())
        shared_materials.push_back({0, {0.5f, 0.5f, 0.1f}, {0, 0}, 0});
    std::vector<std::string> shared;
    std::map<uint32_t, uint32_t> material_at, mesh_at;
    std::vector<std::pair<uint32_t, uint32_t>> material_overrides;
    for (const Material& m : shared_materials) {
        std::string body;
        for (float v : m.values)
            put_f32(body, v);
        u32(body, m.combine[0]);
        u32(body, m.combine[1]);
        // emplace keeps the first of two materials with the same name, and both are still written.
        // For meshes the assignment below makes the later one count.
        material_at.emplace(m.name, uint32_t(shared.size()));
        if (m.override_id)
            material_overrides.emplace_back(uint32_t(shared.size()), m.override_id);
        shared.emplace_back();
        object(shared.back(), CollectionKind::material, body);
    }
    for (const Mesh& m : meshes) {
        mesh_at[m.name] = uint32_t(shared.size());
        shared.emplace_back();
        object(shared.back(), m.kind, m.cooked);
    }
    // Turns a name into a place in the shared collection. The added bit tells it from a place in
    // the unit's own collection, which is written without it: the third shared object becomes 2
    // with that bit set.
    auto shared_reference = [](const std::map<uint32_t, uint32_t>& at, uint32_t name,
                               const char* what) {
        auto found = at.find(name);
        if (found == at.end())
            throw std::invalid_argument(std::string("a shape names an unknown ") + what);
        return found->second | physx::collection_user_reference;
    };

    // The per-unit part: each actor followed by its shapes, then the joints.
    std::vector<std::string> unit;
    // Two numbers per actor name: its place among the unit's objects, which counts shapes too, and
    // its index in actors. With one actor of two shapes in front, the second actor is object 3 but
    // index 1.
    std::map<uint32_t, uint32_t> actor_at, actor_index;
    std::vector<uint32_t> actor_objects;
    std::string shape_table, shape_overrides;
    for (uint32_t a = 0; a < actors.size(); ++a) {
        const Actor& actor = actors[a];
        uint32_t at = uint32_t(unit.size());
        actor_at.emplace(actor.name, at);
        actor_index.emplace(actor.name, a);
        actor_objects.push_back(at);
        std::string body;
        pose(body, actor.position);
        // A static body ends after its pose; flags, mass and damping are written for moving ones.
        if (actor.kind != 0) {
            u32(body, (actor.kind == 2 ? physx::collection_dynamic_kinematic : 0) |
                          (actor.no_gravity ? physx::collection_dynamic_no_gravity : 0));
            put_f32(body, actor.mass);
            put_f32(body, actor.damping[0]);
            put_f32(body, actor.damping[1]);
        }
        unit.emplace_back();
        object(unit.back(),
               actor.kind == 0 ? CollectionKind::rigid_static : CollectionKind::rigid_dynamic,
               body);
        for (uint32_t i = 0; i < actor.shapes.size(); ++i) {
            const Shape& shape = actor.shapes[i];
            std::string b;
            // The actor's own place comes first; it is always lower than the shape's, since the
            // actor was added before its shapes.
            u32(b, at);
            u32(b, uint32_t(shape.type));
            bool mesh = shape.type == GeometryType::convex_mesh ||
                        shape.type == GeometryType::triangle_mesh ||
                        shape.type == GeometryType::height_field;
            // The first of four places is either the mesh reference or the first size, both one
            // word, so the record has the same length for every type.
            if (mesh)
                u32(b, shared_reference(mesh_at, shape.mesh, "mesh"));
            else
                put_f32(b, shape.size[0]);
            for (int k = 1; k < 4; ++k)
                put_f32(b, shape.size[k]);
            pose(b, shape.position, shape.rotation);
            u32(b, shape.flags);
            // The response bit goes into the first of the four masks alone; the second pair
            // repeats the masks without it.
            uint64_t sim_a = shape.masks[0] | (shape.response ? contact_response : 0);
            for (uint64_t m : {sim_a, shape.masks[1], shape.masks[0], shape.masks[1]}) {
                // Each 64-bit mask is written as two words, the lower half first.
                u32(b, uint32_t(m));
                u32(b, uint32_t(m >> 32));
            }
            u32(b, 1);
            // With no material named, the flag alone is written, meaning shared object 0. That is
            // a material because materials go in front of meshes and the list was made non-empty
            // above.
            u32(b, shape.material ? shared_reference(material_at, shape.material, "material")
                                  : physx::collection_user_reference);
            uint32_t shape_at = uint32_t(unit.size());
            unit.emplace_back();
            object(unit.back(), CollectionKind::shape, b);
            // The flags packed into three bits for the table: an ordinary shape gives 2 + 4 = 6, a
            // trigger 1, one with no_collision 4.
            uint32_t defaults = (shape.flags & physx::shape_flag_trigger ? 1u : 0u) |
                                (shape.flags & physx::shape_flag_simulation ? 2u : 0u) |
                                (shape.flags & physx::shape_flag_scene_query ? 4u : 0u);
            // One 16-byte record: the actor's index, the shape's index within it, its place in the
            // unit collection, and the packed flags.
            for (uint32_t w : {a, i, shape_at, defaults})
                u32(shape_table, w);
            if (shape.override_id) {
                u32(shape_overrides, shape_at);
                u32(shape_overrides, shape.override_id);
            }
        }
    }
    // One list per actor, by index, of the joints that tie it to the world.
    std::vector<std::vector<uint32_t>> joint_lists(actors.size());
    std::string joint_records;
    for (uint32_t j = 0; j < joints.size(); ++j) {
        const Joint& joint = joints[j].second;
        std::string b;
        // Both actor references are written before either frame, so the two sides need separate
        // loops over the same names.
        for (uint32_t name : joint.actors) {
            if (!name) {
                u32(b, physx::collection_no_object);
                continue;
            }
            auto found = actor_at.find(name);
            if (found == actor_at.end())
                throw std::invalid_argument("a joint names an unknown actor");
            u32(b, found->second);
        }
        for (uint32_t name : joint.actors) {
            // The same anchor seen from each side. An actor is written without rotation, so
            // subtracting its position is enough: anchor 1,2,3 on an actor at 1,0,3 is 0,2,0. On
            // the world side the reference is added: with 10,0,0 it becomes 11,2,3.
            Vec frame = joint.anchor;
            if (name) {
                // at cannot fail here, as the loop above has already refused unknown names.
                const Actor& actor = actors[actor_index.at(name)];
                for (int k = 0; k < 3; ++k)
                    frame[size_t(k)] -= actor.position[size_t(k)];
            } else {
                for (int k = 0; k < 3; ++k)
                    frame[size_t(k)] += reference[size_t(k)];
            }
            pose(b, frame);
        }
        put_f32(b, joint.breaking[0]);
        put_f32(b, joint.breaking[1]);
        u32(b, joint.limited ? physx::collection_joint_limit_enabled : 0);
        // The one cone value is written twice, so both limit angles are equal.
        put_f32(b, joint.cone);
        put_f32(b, joint.cone);
        put_f32(b, 0.01f);
        uint32_t joint_at = uint32_t(unit.size());
        unit.emplace_back();
        object(unit.back(), CollectionKind::spherical_joint, b);
        // The stored frame of a joint to the world: where its world side lies in the data.
        for (int r = 0; r < 4; ++r) {
            // A 4 x 4 identity by rows with the anchor in the last row. These 64 bytes and the
            // joint's place make the 68-byte record that table counts with. The anchor stands here
            // without the reference added.
            for (int c = 0; c < 4; ++c)
                put_f32(joint_records,
                        r == 3 && c < 3 ? joint.anchor[size_t(c)] : (r == c ? 1.0f : 0.0f));
        }
        u32(joint_records, joint_at);
        // Only a joint to the world is re-anchored, through the actor it holds.
        if (!joint.actors[0] || !joint.actors[1])
            joint_lists[actor_index.at(joint.actors[0] ? joint.actors[0] : joint.actors[1])]
                .push_back(j);
    }

    std::string out = collection(shared);
    // The collections lie back to back from offset 0, so their two sizes are enough to find both.
    uint32_t shared_size = uint32_t(out.size());
    out += collection(unit);
    uint32_t unit_size = uint32_t(out.size()) - shared_size;
    uint32_t actor_offset = uint32_t(out.size());
    // A record is 18 words: four leading ones, six velocity floats, the list's offset and length,
    // and six events, 72 bytes. The lists' start is known before any record is written, so each
    // can hold its final offset. Adding a field means changing the 72.
    uint32_t lists_offset = actor_offset + 72 * uint32_t(actors.size());
    std::string lists;
    for (uint32_t a = 0; a < actors.size(); ++a) {
        const Actor& actor = actors[a];
        for (uint32_t w : {actor_objects[a], actor.name, actor.node, actor.create})
            u32(out, w);
        for (const Vec* v : {&actor.velocity, &actor.angular}) {
            for (float f : *v)
                put_f32(out, f);
        }
        // Taken before this actor's joints are added to lists, so it points at the first of them.
        // An actor without joints gets a valid offset and the length 0.
        u32(out, lists_offset + uint32_t(lists.size()));
        u32(out, uint32_t(joint_lists[a].size()));
        for (int32_t e : actor.events)
            u32(out, uint32_t(e));
        for (uint32_t j : joint_lists[a])
            u32(lists, j);
    }
    out += lists;
    // Appends a table and returns where it starts and how many records it has. record must equal
    // the bytes written per entry above, or the count in the footer would be wrong.
    auto table = [&](const std::string& bytes, uint32_t record) {
        std::pair<uint32_t, uint32_t> place{uint32_t(out.size()), uint32_t(bytes.size() / record)};
        out += bytes;
        return place;
    };
    std::pair<uint32_t, uint32_t> joint_table = table(joint_records, 68);
    std::pair<uint32_t, uint32_t> shapes = table(shape_table, 16);
    std::pair<uint32_t, uint32_t> shape_override = table(shape_overrides, 8);
    std::string material_bytes;
    // Pairs of a material's place in the shared collection and its override id, in the order the
    // materials were given.
    for (auto [index, id] : material_overrides) {
        u32(material_bytes, index);
        u32(material_bytes, id);
    }
    std::pair<uint32_t, uint32_t> material_override = table(material_bytes, 8);

    // The footer goes last, when every offset and count is known.
    size_t footer_start = out.size();
    out.append(8, '\0');
    u32(out, 0);
    u32(out, shared_size);
    // The reference as a 4 x 4 matrix by rows, the position in the last row; without a
    // physics_reference statement it is the identity.
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c)
            put_f32(out, r == 3 && c < 3 ? reference[size_t(c)] : (r == c ? 1.0f : 0.0f));
    }
    u32(out, shared_size);
    u32(out, unit_size);
    u32(out, actor_offset);
    u32(out, uint32_t(actors.size()));
    // The order of these four pairs of offset and count is part of the format; an empty table
    // still has its pair, with a count of 0.
    for (auto place : {joint_table, shapes, shape_override, material_override}) {
        u32(out, place.first);
        u32(out, place.second);
    }
    // 16 bytes of leading words, 64 of matrix, 16 for the unit collection and actors, and 32 for
    // the four tables make 128. A field added above without changing footer_bytes is caught here.
    if (out.size() - footer_start != footer_bytes)
        throw std::logic_error("unit physics footer of the wrong size");
    return out;
}

UnitPhysicsWriter::UnitPhysicsWriter(std::string base, NodePosition node_position)
    : state_(std::make_unique<State>()) {
    state_->base = std::move(base);
    state_->node_position = std::move(node_position);
}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
UnitPhysicsWriter::~UnitPhysicsWriter() = default;

// Returns false for a keyword of no concern here, leaving State untouched, so a caller can offer
// the statement elsewhere or refuse it.
bool UnitPhysicsWriter::statement(const Statement& s) {
    const std::string& k = s.keyword;
    if (k == "physics_material")
        state_->material(s);
    else if (k == "physics_mesh")
        state_->mesh(s);
    else if (k == "physics_actor")
        state_->actor(s);
    else if (k == "physics_shape")
        state_->shape(s);
    else if (k == "physics_joint")
        state_->joint(s);
    else if (k == "physics_reference") {
        s.no_more_words();
        // The whole position is one word, X,Y,Z, so it arrives as the statement's name. A later
        // reference replaces an earlier one.
        std::vector<float> at = numbers(s.name);
        if (at.size() != 3)
            throw std::invalid_argument("a reference is a position X,Y,Z");
        state_->reference = {at[0], at[1], at[2]};
    } else
        return false;
    return true;
}

// Joints and the reference are not counted, as neither makes a body without an actor.
bool UnitPhysicsWriter::empty() const {
    return state_->materials.empty() && state_->meshes.empty() && state_->actors.empty();
}

std::string UnitPhysicsWriter::write() const {
    return state_->write();
}

// For text with nothing but physics in it: an unknown keyword is an error, and with no callback an
// actor without a position stands at the origin.
std::string unit_physics_data(const std::string& text, const std::string& base) {
    UnitPhysicsWriter writer(base, nullptr);
    for_each_statement(text, [&](Statement& s, int) {
        if (!writer.statement(s))
            throw std::invalid_argument("unknown statement '" + s.keyword + "'");
    });
    return writer.write();
}

} // namespace korvalin::data_writer
