/*
 * Turns a stored unit resource into a MeshGeometry and takes it through its life in the resource
 * manager. UnitReader reads the sections in stored order and stops at the first one it refuses;
 * load_unit_resource then makes the render resources. Bringing in checks the physics data, makes
 * the physics meshes and attaches the meshes' extra data, and going online adds the instance data
 * of sub-flows. Bringing out and unloading release what was made. Later code indexes by what was
 * read, so the checks made here are what it relies on.
 */
#include "world/unit_resource.h"

#include "animation/animation_resource.h"

#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "physics/unit_actor_template.h"
#include "physics/unit_physics_data.h"
#include "physics/vehicle_description.h"
#include "render_objects/camera.h"
#include "render_objects/terrain_data.h"
#include "script/flow/flow_resource.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace korvalin {

// PhysicsDataAllocator

PhysicsDataAllocator::PhysicsDataAllocator(Allocator& backing)
    : Allocator("physics_data"), backing_(&backing) {}

PhysicsDataAllocator::~PhysicsDataAllocator() = default;

// While nothing is counted as allocated, the alignment is raised to at least first_alignment; this
// holds for the first block and again once all have been freed. A size of 0 gives an empty result
// without asking the backing allocator.
AllocResult PhysicsDataAllocator::allocate(u64 size, u32 alignment) {
    if (size == 0)
        return {};
    if (bytes_ == 0 && alignment < first_alignment)
        alignment = first_alignment;
    AllocResult result = backing_->allocate(size, alignment);
    // The backing allocator may leave the size of its result at 0; it is then asked for the size,
    // so that the count matches what deallocate will take off.
    if (result.pointer)
        bytes_ += result.size ? result.size : backing_->allocated_size(result.pointer);
    return result;
}

u64 PhysicsDataAllocator::deallocate(void* pointer) {
    if (!pointer)
        return 0;
    u64 freed = backing_->deallocate(pointer);
    // Stops at 0, since an unsigned count would otherwise wrap to a huge total.
    bytes_ -= freed < bytes_ ? freed : bytes_;
    return freed;
}

u64 PhysicsDataAllocator::allocated_size(void* pointer) {
    return backing_->allocated_size(pointer);
}

bool PhysicsDataAllocator::is_thread_safe() const {
    return backing_->is_thread_safe();
}

u64 PhysicsDataAllocator::total_allocated() {
    return bytes_;
}

void PhysicsDataAllocator::backing_allocators(Array<Allocator*>& out) {
    out.push_back(backing_);
}

namespace {

// What the archive's object table holds at each index, so that references can be checked.
enum ObjectKind : u8 {
    object_other = 0,
    object_mesh = 1,
    object_skin = 2,
};

// Smallest stored sizes, for bounding counts by the bytes left before anything is made.
constexpr u32 mesh_bytes = 4 * 4 + 4 + 4 * 4 + 4 + 4 + 7 * 4 + 4 + 4;
// Four words, the per-instance byte and three bytes of padding.
constexpr u32 vertex_channel_bytes = 20;
// 132 bytes: 15 floats of local transform (nine of rotation, three of position, three of scale), a
// 64-byte world matrix, two 16-bit link fields and a name.
constexpr u32 node_bytes = 15 * 4 + 64 + 4 + 4;
// 45 bytes with no shapes: three words and the mass, the shape count, six event words and the
// create byte.
constexpr u32 actor_bytes = 4 * 4 + 4 + 6 * 4 + 1;
// 84 bytes: the kind, two material words, the pose, the count of an empty cooked blob and one
// further word. The geometry is left out because some kinds store none.
constexpr u32 shape_bytes = 3 * 4 + 64 + 4 + 4;
// 125 bytes without the parameters, whose number depends on the joint's type.
constexpr u32 joint_bytes = 4 + 1 + 2 * 4 + 8 * 12 + 4 * 4;
// 308 bytes with no material entries: 16 at the front, 72 for each of four sub-layers, and the
// entry count.
constexpr u32 terrain_layer_bytes = 16 + 4 * (8 + 4 * 16) + 4;
// flag, five words, attached, position, mass, offset, seven engine values, differential, six
// splits, gear box byte, two gear values, gears, clutch, Ackermann, 18 rates, steering, wheels
constexpr u32 vehicle_bytes = 1 + 20 + 4 + 12 + 4 + 12 + 28 + 4 + 24 + 1 + 8 + 4 + 8 + 72 + 4 + 4;
// 132 bytes with both of its lists empty, each of which then takes only its count.
constexpr u32 wheel_bytes = 4 + 4 + 12 + 4 + 4 + 12 + 8 * 4 + 12 + 4 + 5 * 4 + 24;

// Fills one MeshGeometry from one archive. Each helper returns false after refuse has been told
// why, so callers chain them with || and just pass the false on. What was read up to then stays in
// the geometry, whose destructor cleans it up.
class UnitReader {
public:
    UnitReader(InputArchive& in, MeshGeometry& g, const char* name)
        : in_(in), g_(g), a_(g.proxy), name_(name), kinds_(g.proxy) {}

    bool read();

private:
    bool refuse(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool short_body() { return refuse("ends early or holds a count larger than its bytes"); }

    // A u32 count that count records of at least record_bytes each can follow.
    bool count(u32& n, u32 record_bytes) {
        n = in_.read_u32();
        // Checked before the caller sizes anything by n: 1000 joints of 125 bytes need 125,000
        // bytes still in the archive, so a damaged count cannot ask for a huge array.
        return !in_.failed() && in_.fits(n, record_bytes) ? true : short_body();
    }
    template <class T> bool values(T* out, u32 n) {
        return in_.read_values(out, n) ? true : short_body();
    }
    bool u32s(u32* out, u32 n) { return values(out, n); }
    bool vector3(Vector3& v) { return values(&v.x, 3); }
    bool blob(PodArray<u8>& out) { return in_.read_array(out) ? true : short_body(); }
    bool u32_list(PodArray<u32>& out) { return in_.read_array(out) ? true : short_body(); }
    // Reads seven floats in a row starting at min.x, so the fields of BoundingVolume must keep
    // their order and have no gaps.
    bool bounds(BoundingVolume& b) { return values(&b.min.x, 7); }
    bool string(String& out) { return in_.read_string(out) ? true : short_body(); }
    // A u32 count, then count records of words 4-byte fields each.
    template <class T> bool records(PodArray<T>& out, u32 words) {
        u32 n;
        if (!count(n, 4 * words))
            return false;
        if (!out.resize(n))
            return out_of_memory();
        // Reads straight over the array, so T must be exactly words 4-byte fields without padding.
        return u32s(reinterpret_cast<u32*>(out.data()), n * words);
    }

    // Records what kind of object an index stands for, filling indices skipped in between with
    // object_other. When kinds_ cannot grow, the object has no kind, and a later reference to it
    // comes back null.
    u32 add(void* object, ObjectKind kind) {
        u32 index = in_.add_object(object);
        u32 before = kinds_.size();
        if (index >= before && kinds_.resize(index + 1)) {
            for (u32 i = before; i < index; ++i)
                kinds_[i] = object_other;
        }
        if (index < kinds_.size())
            kinds_[index] = kind;
        return index;
    }
    // An index out of range and one of the wrong kind both give null, so the cast at the caller
    // never turns a skin into a mesh.
    void* reference(u32 index, ObjectKind kind) const {
        return index < kinds_.size() && kinds_[index] == kind ? in_.object(index) : nullptr;
    }
    // Makes a T from the proxy, constructed on it when it takes an allocator.
    template <class T> T* make() {
        void* memory = a_.allocate(sizeof(T), alignof(T)).pointer;
        if (!memory)
            return nullptr;
        if constexpr (std::is_constructible_v<T, Allocator&>)
            return new (memory) T(a_);
        else
            return new (memory) T();
    }
    // Appends a new record to a table of pointers; null when memory runs out.
    template <class T> T* append(Array<T*>& table) {
        T* record = make<T>();
        if (!record)
            return nullptr;
        u32 before = table.size();
        table.push_back(record);
        // push_back shows a failure only by an unchanged size. The record is in no table then, and
        // destroy_all would not find it, so it is destroyed here.
        if (table.size() == before) {
            record->~T();
            a_.deallocate(record);
            return nullptr;
        }
        return record;
    }
    bool out_of_memory() { return refuse("cannot be held: out of memory"); }

    bool meshes();
    bool mesh(MeshData& mesh);
    bool skins();
    bool groups(Array<NodeGroup>& groups, u32 bound, const char* what, const char* indexed);
    bool scene_graph();
    bool mesh_templates();
    bool actor_templates();
    bool shape(UnitActorShape& shape);
    bool cameras();
    bool lights();
    bool lod_templates();
    bool terrains();
    bool terrain_layer(TerrainLayerData& layer);
    bool patch_tree(const PodArray<TerrainPatchNode>& nodes);
    bool joints();
    bool movers();
    bool name_pairs();
    bool vehicles();
    bool vehicle(VehicleDescription& v);
    bool wheel(WheelDescription& w);
    bool flow();
    bool mesh_extra_data();
    bool node_index(u32 node, const char* what) {
        return node < g_.scene_graph.node_count
                   ? true
                   : refuse("names node %u of %u in %s", node, g_.scene_graph.node_count, what);
    }

    InputArchive& in_;
    MeshGeometry& g_;
    Allocator& a_;
    const char* name_;
    PodArray<u8> kinds_;
    bool refused_ = false;
};

// Only the first reason is logged, because callers may refuse again on the way out with a vaguer
// one. It returns false in every case, which lets it stand in a return statement; a reason over
// 159 characters is cut.
bool UnitReader::refuse(const char* format, ...) {
    if (!refused_) {
        char reason[160];
        va_list arguments;
        va_start(arguments, format);
        vsnprintf(reason, sizeof reason, format, arguments);
        va_end(arguments);
        log_info("unit", "Resource damaged: %s.unit %s", name_, reason);
    }
    refused_ = true;
    return false;
}

bool UnitReader::meshes() {
    u32 n;
    if (!count(n, mesh_bytes))
        return false;
    for (u32 i = 0; i < n; ++i) {
        MeshData* m = append(g_.meshes);
        if (!m)
            return out_of_memory();
        // The record is already in the table when its body is read, so a mesh refused halfway is
        // still owned and destroyed. Its object index is what mesh templates name later.
        add(m, object_mesh);
        if (!mesh(*m))
            return false;
    }
    return true;
}

bool UnitReader::mesh(MeshData& m) {
    // Each pair of words is read through its first field, so the order of the fields in the vertex
    // header matters.
    if (!blob(m.vertex_data) || !u32s(&m.vertices.mode, 2) || !u32s(&m.vertices.vertex_count, 2))
        return false;
    u32 channels;
    if (!count(channels, vertex_channel_bytes))
        return false;
    // layout.channels has a fixed size, so the limit has to be checked before the loop writes into
    // it.
    if (channels > RenderVertexDeclaration::max_channels)
        return refuse("has a mesh of %u vertex channels (at most 16)", channels);
    m.layout.channel_count = channels;
    for (u32 c = 0; c < channels; ++c) {
        VertexChannel& channel = m.layout.channels[c];
        // The three padding bytes are read and dropped; skipping them would put the next channel's
        // fields three bytes off.
        u8 padding[3];
        if (!u32s(&channel.semantic, 4) || !values(&channel.per_instance, 1) || !values(padding, 3))
            return false;
    }
    u32 index_words[4];
    if (!u32s(index_words, 4))
        return false;
    m.indices.mode = index_words[0];
    m.indices.reserved = index_words[1];
    m.indices.index_32 = index_words[2];
    m.indices.index_count = index_words[3];
    if (!blob(m.index_data))
        return false;
    // Whoever reads the CPU copies (plug-ins, exports) walks them by these counts.
    if (u64(m.vertices.vertex_count) * m.vertices.stride > m.vertex_data.size())
        return refuse("has a mesh of %u vertices of %u bytes in %u bytes of vertex data",
                      m.vertices.vertex_count, m.vertices.stride, m.vertex_data.size());
    // They find each position at the same offset in every vertex, so it must lie inside one.
    u32 position, position_size;
    // A 12-byte position at offset 8 ends at byte 20 and is refused for a 16-byte vertex. A mesh
    // without vertices or without a position channel has nothing to check.
    if (m.vertices.vertex_count != 0 && mesh_position_channel(m.layout, position, position_size) &&
        u64(position) + position_size > m.vertices.stride)
        return refuse("has a mesh whose position ends at byte %u of a %u-byte vertex",
                      position + position_size, m.vertices.stride);
    // Any non-zero index_32 means four bytes per index, else two: 36 short indices need 72 bytes.
    if (u64(m.indices.index_count) * (m.indices.index_32 ? 4 : 2) > m.index_data.size())
        return refuse("has a mesh of %u indices in %u bytes of index data", m.indices.index_count,
                      m.index_data.size());
    if (!records(m.batches, 4) || !bounds(m.bounds))
        return false;
    // Four bytes is the least a string takes, its length alone, and bounds the number of materials
    // before any is made.
    return in_.read_array(m.materials, 4,
                          [](InputArchive& in, String& s) { return in.read_string(s); })
               ? true
               : short_body();
}

bool UnitReader::skins() {
    u32 n;
    // A skin takes at least 12 bytes, the counts of its three lists.
    if (!count(n, 12))
        return false;
    for (u32 i = 0; i < n; ++i) {
        SkinData* skin = append(g_.skins);
        if (!skin)
            return out_of_memory();
        add(skin, object_skin);
        if (!records(skin->matrices, 16) || !u32_list(skin->indices))
            return false;
        if (!in_.read_array(skin->index_lists, 4, [](InputArchive& in, PodArray<u32>& list) {
                return in.read_array(list);
            }))
            return short_body();
    }
    return true;
}

// Group tables are binary-searched by name, so they must be sorted as stored.
bool UnitReader::groups(Array<NodeGroup>& table, u32 bound, const char* what, const char* indexed) {
    if (!in_.read_array(table, 8, [](InputArchive& in, NodeGroup& group) {
            group.name = in.read_u32();
            return in.read_array(group.indices);
        }))
        return short_body();
    for (u32 i = 0; i < table.size(); ++i) {
        // Equal names may follow each other; find_node_group then gives the first of them.
        if (i > 0 && table[i].name < table[i - 1].name)
            return refuse("has %s that are not sorted by name", what);
        for (u32 k = 0; k < table[i].indices.size(); ++k) {
            // The bound is whatever the caller knows at this point. For the simple-animation
            // groups it is 0xFFFFFFFF, as the node count is not read yet, and read checks those
            // indices afterwards.
            if (table[i].indices[k] >= bound)
                return refuse("has %s naming %s %u of %u", what, indexed, table[i].indices[k],
                              bound);
        }
    }
    return true;
}

bool UnitReader::scene_graph() {
    u32 n;
    if (!count(n, node_bytes))
        return false;
    // Checked before the graph is sized, so that an oversized count is refused as such and not as
    // a lack of memory.
    if (n > SceneGraph::max_nodes)
        return refuse("has %u scene-graph nodes (at most %u)", n, SceneGraph::max_nodes);
    SceneGraph& graph = g_.scene_graph;
    if (!graph.set_node_count(n))
        return out_of_memory();
    for (u32 i = 0; i < n; ++i) {
        // Local transforms are stored node by node, whereas the worlds, links and names that
        // follow are each one block for all nodes.
        if (!values(&graph.locals[i].rotation[0][0], 15))
            return false;
    }
    // An empty graph has no element 0 to take the address of, so its blocks are not touched.
    if (n > 0 && (!values(&graph.worlds[0].m[0][0], n * 16) ||
                  !values(&graph.links[0].kind, 2 * n) || !u32s(graph.names, n)))
        return false;
    for (u32 i = 0; i < n; ++i) {
        NodeLink link = graph.links[i];
        // A stored node is either a root or a child of a node within the graph. Other link kinds,
        // the linked child among them, are refused in a resource.
        if (link.kind != node_root && !(link.kind == node_child && link.parent < n))
            return refuse("has node %u linked as kind %u to node %u", i, link.kind, link.parent);
    }
    return true;
}

bool UnitReader::mesh_templates() {
    u32 n;
    if (!count(n, 20))
        return false;
    for (u32 i = 0; i < n; ++i) {
        MeshTemplate* t = append(g_.mesh_templates);
        if (!t)
            return out_of_memory();
        add(t, object_other);
        u32 words[5];
        if (!u32s(words, 5))
            return false;
        t->name = words[0];
        t->node = words[1];
        // Meshes and skins have to be read before this section, since the words are looked up in
        // the object table they filled.
        t->geometry = static_cast<MeshData*>(reference(words[2], object_mesh));
        t->skin = static_cast<SkinData*>(reference(words[3], object_skin));
        t->flags = words[4];
        if (!node_index(t->node, "a mesh template"))
            return false;
        if (!t->geometry)
            return refuse("has mesh template %u naming record %u as its mesh", i, words[2]);
        // Word 0 means no skin, so a null skin is an error only when the word named one; the mesh
        // just above is required in any case.
        if (words[3] != 0 && !t->skin)
            return refuse("has mesh template %u naming record %u as its skin", i, words[3]);
    }
    return true;
}

// The part all kinds share comes first and the geometry last, its length set by the kind. A kind
// not listed here has no geometry words, so nothing more is read for it.
bool UnitReader::shape(UnitActorShape& s) {
    if (!u32s(&s.kind, 1) || !u32s(&s.material, 2) || !values(&s.local_pose.m[0][0], 16) ||
        !blob(s.cooked) || !u32s(&s.further_word, 1))
        return false;
    UnitShapeGeometry& g = s.geometry;
    switch (s.kind) {
    case shape_kind_sphere:
        return values(&g.radius, 1);
    case shape_kind_box:
        return vector3(g.half_extents);
    case shape_kind_capsule:
        return values(&g.capsule.radius, 2);
    case shape_kind_height_field:
        return u32s(&g.height_field.columns, 2) && values(&g.height_field.height_scale, 3) &&
               values(&g.height_field.four_materials, 1);
    default:
        return true;
    }
}

bool UnitReader::actor_templates() {
    u32 n;
    if (!count(n, actor_bytes))
        return false;
    for (u32 i = 0; i < n; ++i) {
        UnitActorTemplate* t = append(g_.actor_templates);
        if (!t)
            return out_of_memory();
        add(t, object_other);
        // The shapes lie between the fixed fields and the event words, so the count has to be read
        // here and the rest of the template after the loop.
        u32 shapes;
        if (!u32s(&t->name, 3) || !values(&t->mass, 1) || !count(shapes, shape_bytes))
            return false;
        if (!t->shapes.resize(shapes))
            return out_of_memory();
        for (u32 k = 0; k < shapes; ++k) {
            if (!shape(t->shapes[k]))
                return false;
        }
        if (!values(t->events, 6) || !values(&t->create_with_unit, 1))
            return false;
    }
    return true;
}

bool UnitReader::cameras() {
    // 24 bytes each: name, node, three floats and the projection type.
    u32 n;
    if (!count(n, 24))
        return false;
    for (u32 i = 0; i < n; ++i) {
        Camera* camera = append(g_.cameras);
        if (!camera)
            return out_of_memory();
        add(camera, object_other);
        CameraProjection& p = camera->projection;
        // The node is checked against the graph, so scene_graph has to come earlier in read.
        if (!u32s(&camera->name, 1) || !u32s(&camera->node, 1) || !values(&p.near_range, 3) ||
            !values(&p.projection_type, 1) || !node_index(camera->node, "a camera"))
            return false;
    }
    return true;
}

bool UnitReader::lights() {
    u32 n;
    // 60 bytes each: name, node, ten floats from the colour on, then type, flags and material.
    if (!count(n, 60))
        return false;
    for (u32 i = 0; i < n; ++i) {
        LightTemplate* light = append(g_.lights);
        if (!light)
            return out_of_memory();
        add(light, object_other);
        LightSettings& s = light->settings;
        if (!u32s(&light->name, 1) || !u32s(&light->node, 1) || !values(&s.color.x, 10) ||
            !values(&s.type, 1) || !u32s(&s.flags, 1) || !u32s(&s.material, 1) ||
            !node_index(light->node, "a light"))
            return false;
    }
    return true;
}

bool UnitReader::lod_templates() {
    u32 n;
    // 44 bytes with no steps: name, node, step count, 28 bytes of bounds and one further word.
    if (!count(n, 44))
        return false;
    for (u32 i = 0; i < n; ++i) {
        LodTemplate* lod = append(g_.lod_templates);
        if (!lod)
            return out_of_memory();
        add(lod, object_other);
        if (!u32s(&lod->name, 1) || !u32s(&lod->orientation_node, 1) ||
            !node_index(lod->orientation_node, "a LOD template"))
            return false;
        if (!in_.read_array(lod->steps, 12, [](InputArchive& in, LodStep& step) {
                return in.read_values(step.words, 2) && in.read_array(step.meshes);
            }))
            return short_body();
        for (u32 s = 0; s < lod->steps.size(); ++s) {
            const PodArray<u32>& meshes = lod->steps[s].meshes;
            for (u32 k = 0; k < meshes.size(); ++k) {
                // The steps index the mesh templates, which are therefore read before this
                // section.
                if (meshes[k] >= g_.mesh_templates.size())
                    return refuse("has a LOD step naming mesh %u of %u", meshes[k],
                                  g_.mesh_templates.size());
            }
        }
        if (!bounds(lod->bounds) || !u32s(&lod->further_word, 1))
            return false;
    }
    return true;
}

bool UnitReader::terrain_layer(TerrainLayerData& layer) {
    if (!values(&layer.texture, 1) || !u32s(&layer.word, 2))
        return false;
    for (u32 k = 0; k < 4; ++k) {
        TerrainSubLayerData& sub = layer.sub_layers[k];
        if (!u32s(&layer.sub_layer_materials[k], 1) || !u32s(&sub.word, 1))
            return false;
        for (TerrainDecorationSlot& slot : sub.slots) {
            if (!values(&slot.unit_resource, 1) || !u32s(&slot.mesh, 1) ||
                !values(&slot.density, 1))
                return false;
        }
    }
    if (!u32s(&layer.property_count, 1))
        return false;
    // properties is a fixed array, so a larger count must be refused before the read below, which
    // takes five words per entry.
    if (layer.property_count > TerrainLayerData::max_properties)
        return refuse("has a terrain layer of %u material entries (at most 8)",
                      layer.property_count);
    return u32s(&layer.properties[0].id, layer.property_count * 5);
}

// The renderer walks the tree from node 0 without checks of its own: every child must lie in the
// array, and a node reached twice (a cycle, or a subtree shared by two parents, which would be
// drawn twice) or a path deeper than a patch can be is refused.
bool UnitReader::patch_tree(const PodArray<TerrainPatchNode>& nodes) {
    u32 n = nodes.size();
    if (n == 0)
        return true;
    struct Step {
        u32 node;
        u32 depth;
    };
    // An explicit stack in place of recursion keeps a damaged tree from using up the call stack.
    PodArray<Step> stack(g_.proxy);
    PodArray<u8> seen(g_.proxy);
    if (!seen.resize(n))
        return out_of_memory();
    std::memset(seen.data(), 0, n);
    stack.push_back({0, 0});
    while (!stack.empty()) {
        Step step = stack.back();
        stack.pop_back();
        // Marked when taken off the stack, not when pushed: a child with two parents is pushed
        // twice and refused the second time it comes off.
        if (seen[step.node])
            return refuse("has a terrain patch tree that reaches node %u twice", step.node);
        seen[step.node] = 1;
        const TerrainPatchNode& node = nodes[step.node];
        // The first child alone tells a leaf; the other three are then not looked at.
        if (node.children[0] == terrain_leaf)
            continue;
        // A node at terrain_max_patch_depth may only be a leaf, as its children would lie one
        // level too deep.
        if (step.depth + 1 > terrain_max_patch_depth)
            return refuse("has a terrain patch tree deeper than %u", terrain_max_patch_depth);
        for (u32 child : node.children) {
            if (child >= n)
                return refuse("has a terrain patch child %u outside its %u nodes", child, n);
            u32 size = stack.size();
            stack.push_back({child, step.depth + 1});
            if (stack.size() == size)
                return out_of_memory();
        }
    }
    return true;
}

bool UnitReader::terrains() {
    u32 n;
    // 56 bytes with every list empty: four words, six floats of bounds, the patch count, the base
    // material, the layer count and the size of the extra blob.
    if (!count(n, 56))
        return false;
    for (u32 i = 0; i < n; ++i) {
        TerrainData* t = append(g_.terrain_templates);
        if (!t)
            return out_of_memory();
        add(t, object_other);
        if (!u32s(&t->word_c, 1) || !u32s(&t->word_a, 1) || !vector3(t->bounds_min) ||
            !vector3(t->bounds_max) || !u32s(&t->word_b, 2) || !records(t->patch_nodes, 6) ||
            !u32s(&t->base_material, 1) || !count(t->layer_count, terrain_layer_bytes))
            return false;
        if (!patch_tree(t->patch_nodes))
            return false;
        // layers is a fixed array, so the limit is checked before the loop fills it; the count
        // itself was only held against the bytes left.
        if (t->layer_count > TerrainData::max_layers)
            return refuse("has a terrain of %u layers (at most 16)", t->layer_count);
        for (u32 k = 0; k < t->layer_count; ++k) {
            if (!terrain_layer(t->layers[k]))
                return false;
        }
        if (!blob(t->extra))
            return false;
    }
    return true;
}

bool UnitReader::joints() {
    u32 n;
    // When count has refused, out_of_memory may be called as well, but refuse logs only the first
    // reason. Joints are held by value in one array and take no object index.
    if (!count(n, joint_bytes) || !g_.joint_templates.resize(n))
        return in_.failed() ? false : out_of_memory();
    for (u32 i = 0; i < n; ++i) {
        JointTemplate& j = g_.joint_templates[i];
        // The parameters come last because their number follows from the type, which must be known
        // before they are read.
        if (!u32s(&j.name, 1) || !values(&j.create_with_unit, 1) || !u32s(&j.first_actor, 2) ||
            !values(&j.frames[0].x, 24) || !values(&j.break_force, 2) ||
            !u32s(&j.further_word, 2) || !u32s(j.parameters, joint_parameter_words(j.type)))
            return false;
    }
    return true;
}

bool UnitReader::movers() {
    u32 n;
    if (!count(n, sizeof(MoverTemplate)) || !g_.mover_templates.resize(n))
        return in_.failed() ? false : out_of_memory();
    for (u32 i = 0; i < n; ++i) {
        // Seven words are read in a row starting at name, so the fields of MoverTemplate must stay
        // in stored order.
        if (!u32s(&g_.mover_templates[i].name, 7))
            return false;
    }
    return true;
}

bool UnitReader::name_pairs() {
    // 12 bytes is the least a pair takes: the id and the lengths of two empty strings.
    if (!in_.read_array(g_.name_pairs, 12, [](InputArchive& in, NamePair& pair) {
            pair.id = in.read_u32();
            return in.read_string(pair.first) && in.read_string(pair.second);
        }))
        return short_body();
    return true;
}

// The && chain stops at the first failed read, and its order is the stored order. The friction
// curve is read without a refusal of its own, which vehicle makes up for.
bool UnitReader::wheel(WheelDescription& w) {
    return u32s(&w.node, 1) && records(w.attached, 2) && vector3(w.position) &&
           values(&w.mass, 2) && vector3(w.centre_adjust) && values(&w.max_brake_torque, 4) &&
           u32s(&w.tire_type, 1) && values(&w.lat_stiff_x, 3) && vector3(w.tire_force_offset) &&
           in_.read_array(w.friction_vs_slip) && values(&w.max_compression, 5) &&
           vector3(w.suspension_direction) && vector3(w.suspension_force_offset);
}

bool UnitReader::vehicle(VehicleDescription& v) {
    // Gear ratios are read straight from the archive and do not call refuse themselves, so a
    // failed archive is reported below. Where a helper has already refused, its reason stands.
    if (!values(&v.flag, 1) || !u32s(&v.value, 5) || !records(v.chassis_attached, 2) ||
        !vector3(v.chassis_position) || !values(&v.mass, 1) || !vector3(v.cm_offset) ||
        !values(&v.inertia_factor, 7) || !u32s(&v.diff_type, 1) ||
        !values(&v.front_rear_split, 6) || !values(&v.auto_gears, 1) ||
        !values(&v.final_ratio, 2) || !in_.read_array(v.gear_ratios) ||
        !values(&v.clutch_strength, 2) || !values(v.rise_rates, 9) || !values(v.fall_rates, 9) ||
        !records(v.steer_speed_table, 2))
        return in_.failed() ? short_body() : false;
    u32 wheels;
    if (!count(wheels, wheel_bytes) || !v.wheels.resize(wheels))
        return in_.failed() ? false : out_of_memory();
    for (u32 i = 0; i < wheels; ++i) {
        // A wheel can fail in a direct archive read too, and is then reported here.
        if (!wheel(v.wheels[i]))
            return in_.failed() ? short_body() : false;
    }
    return true;
}

bool UnitReader::vehicles() {
    u32 n;
    if (!count(n, vehicle_bytes))
        return false;
    for (u32 i = 0; i < n; ++i) {
        VehicleDescription* v = append(g_.vehicle_templates);
        if (!v)
            return out_of_memory();
        add(v, object_other);
        if (!vehicle(*v))
            return false;
    }
    return true;
}

bool UnitReader::flow() {
    if (!blob(g_.flow_data) || !blob(g_.flow_instance_template))
        return false;
    // A unit without a flow graph is valid, and has no instance template to compare or slot table
    // to place.
    if (g_.flow_data.size() == 0)
        return true;
    FlowResource graph{g_.flow_data.data(), g_.flow_data.size()};
    if (const char* problem = graph.check_loaded(false))
        return refuse("has a flow graph that %s", problem);
    u32 own = graph.own_instance_size();
    // The template holds the instance data of this graph without its sub-flows, whose part
    // online_unit_resource appends. A different size would leave nodes with blocks that do not
    // match.
    if (own != g_.flow_instance_template.size())
        return refuse("has a flow instance template of %u bytes for a graph of %u",
                      g_.flow_instance_template.size(), own);
    // The slot table goes behind the graph, rounded up to a multiple of 4: a graph of 10 bytes
    // puts it at byte 12. The sum is kept in 64 bits so that one beyond 32 bits is seen.
    u64 table_at = (u64(graph.size) + 3) & ~u64(3);
    u64 placed = table_at + graph.slot_table_bytes();
    if (placed > 0xFFFFFFFFu || !g_.flow_data.resize(u32(placed)))
        return out_of_memory();
    // Growing the array may have moved it, so the graph takes the new address before the table is
    // placed.
    graph.data = g_.flow_data.data();
    graph.place_slot_table(graph.data + table_at);
    return true;
}

// Checked here, used at bring-in: a count k, then k pairs {mesh index, offset into the blob}.
bool UnitReader::mesh_extra_data() {
    if (!blob(g_.mesh_extra_data))
        return false;
    u32 size = g_.mesh_extra_data.size();
    if (size == 0)
        return true;
    const u8* data = g_.mesh_extra_data.data();
    u32 k;
    std::memcpy(&k, data, 4);
    if (size < 4 || k > (size - 4) / 8)
        return refuse("has mesh extra data of %u pairs in %u bytes", k, size);
    for (u32 i = 0; i < k; ++i) {
        u32 pair[2];
        std::memcpy(pair, data + 4 + 8 * i, 8);
        // attach_mesh_extra_data later indexes the meshes and the blob by these two values without
        // checking them again.
        if (pair[0] >= g_.meshes.size() || pair[1] >= size)
            return refuse("has mesh extra data naming mesh %u at byte %u", pair[0], pair[1]);
    }
    return true;
}

// The order of the calls is the stored order, and checks depend on it: nodes can be checked only
// after the scene graph, and LOD steps and visibility groups only after the mesh templates.
bool UnitReader::read() {
    // The leading word is read only to get past it.
    in_.read_u32();
    if (!meshes() || !skins() || !blob(g_.simple_animation_data) ||
        !groups(g_.simple_animation_groups, 0xFFFFFFFFu, "simple-animation groups", "node") ||
        !scene_graph())
        return false;
    // The simple-animation groups come before the graph but index its nodes.
    for (u32 i = 0; i < g_.simple_animation_groups.size(); ++i) {
        const PodArray<u32>& nodes = g_.simple_animation_groups[i].indices;
        for (u32 k = 0; k < nodes.size(); ++k) {
            if (!node_index(nodes[k], "a simple-animation group"))
                return false;
        }
    }
    // The simple-animation player samples the clip and writes one node per bone of it from a
    // group's list: both are checked here, once.
    if (g_.simple_animation_data.size() != 0) {
        // The bone count is taken from the blob only after it has passed as a clip.
        if (const char* why = AnimationResource::check(g_.simple_animation_data.data(),
                                                       g_.simple_animation_data.size()))
            return refuse("has a simple-animation clip that is not one: %s", why);
        u32 bones = reinterpret_cast<const AnimationResource*>(g_.simple_animation_data.data())
                        ->bone_count;
        for (const NodeGroup& group : g_.simple_animation_groups) {
            // A longer group is fine, a shorter one is not: a clip of 20 bones takes a group of 25
            // nodes but refuses one of 19.
            if (group.indices.size() < bones)
                return refuse("has a simple-animation group of %u nodes for a clip of %u bones",
                              group.indices.size(), bones);
        }
    }
    if (!mesh_templates() || !actor_templates() || !cameras() || !lights() || !lod_templates() ||
        !terrains() || !joints() || !movers() || !name_pairs() || !values(&g_.has_bones, 1) ||
        !string(g_.state_machine))
        return false;
    // A temporary copy of the stored bytes, from which the geometry's own script_data is loaded;
    // it is freed when read returns.
    PodArray<u8> script_data(a_);
    if (!blob(script_data))
        return false;
    // An empty blob leaves the store empty.
    if (script_data.size() != 0 && !g_.script_data.load(script_data.data(), script_data.size()))
        return refuse("has script data whose records do not fit its %u bytes", script_data.size());
    if (!groups(g_.visibility_groups, g_.mesh_templates.size(), "visibility groups", "mesh") ||
        !flow() || !mesh_extra_data() || !blob(g_.discarded_physics) || !blob(g_.physics_data) ||
        !values(&g_.default_material, 1) || !blob(g_.extra) || !vehicles())
        return false;
    // Read only to be passed over.
    g_.discarded_physics.set_capacity(0);
    return true;
}

} // namespace

// Nearly all members allocate through proxy, and the two physics blobs through counting allocators
// on top of it. Members are constructed in the order they are declared, so proxy and those
// allocators have to be declared before what uses them.
MeshGeometry::MeshGeometry(Allocator& backing)
    : allocator(&backing), proxy("MeshGeometry", backing), meshes(proxy), skins(proxy),
      lod_templates(proxy), terrain_templates(proxy), mesh_extra_data(proxy),
      simple_animation_data(proxy), simple_animation_groups(proxy), actor_templates(proxy),
      joint_templates(proxy), mover_templates(proxy), discarded_physics_allocator(proxy),
      discarded_physics(discarded_physics_allocator), physics_data_allocator(proxy),
      physics_data(physics_data_allocator), extra(proxy), name_pairs(proxy), state_machine(proxy),
      visibility_groups(proxy), flow_data(proxy), flow_instance_template(proxy),
      mesh_templates(proxy), script_data(proxy), cameras(proxy), lights(proxy),
      vehicle_templates(proxy) {
    // A store that gets no script data still has its first 8-byte block, with word 0 at -1.
    // Without memory for the block, nothing is written.
    if (script_data.allocate(8) != BlockBuffer::no_block)
        script_data.write_word(0, -1);
}

namespace {

// The tables hold plain pointers to records that append constructed in allocator memory, so each
// needs its destructor called and its memory given back; clearing the table alone would leak them.
template <class T> void destroy_all(Array<T*>& table, Allocator& allocator) {
    for (u32 i = 0; i < table.size(); ++i) {
        table[i]->~T();
        allocator.deallocate(table[i]);
    }
    table.clear();
}

} // namespace

// Frees memory only. Render resources and physics meshes must have been released before, which
// unloading and bringing out do.
MeshGeometry::~MeshGeometry() {
    destroy_all(meshes, proxy);
    destroy_all(mesh_templates, proxy);
    destroy_all(lod_templates, proxy);
    destroy_all(skins, proxy);
    destroy_all(actor_templates, proxy);
    destroy_all(vehicle_templates, proxy);
    destroy_all(cameras, proxy);
    destroy_all(lights, proxy);
    destroy_all(terrain_templates, proxy);
}

// After false the geometry is partly filled but can be destroyed as usual, which
// load_unit_resource does.
bool MeshGeometry::read(InputArchive& archive, const char* resource_name) {
    UnitReader reader(archive, *this, resource_name);
    return reader.read();
}

void MeshGeometry::create_render_resources(RenderResourceContext* context) {
    for (u32 i = 0; i < meshes.size(); ++i)
        create_mesh_render_resources(*meshes[i], context);
}

void MeshGeometry::release_render_resources(RenderResourceContext* context) {
    for (u32 i = 0; i < meshes.size(); ++i)
        release_mesh_render_resources(*meshes[i], context);
}

// The namespace is spelled out in the call because this method's own name hides the free function
// of the same name.
void MeshGeometry::create_physics_meshes(PhysicsSdk& physics) {
    for (u32 i = 0; i < actor_templates.size(); ++i)
        korvalin::create_physics_meshes(physics, *actor_templates[i]);
}

void MeshGeometry::release_physics_meshes(PhysicsSdk& physics) {
    for (u32 i = 0; i < actor_templates.size(); ++i)
        korvalin::release_physics_meshes(physics, *actor_templates[i]);
}

// Relies on mesh_extra_data having checked the pair count, the mesh indices and the offsets when
// the resource was read.
void MeshGeometry::attach_mesh_extra_data() {
    if (mesh_extra_data.size() < 4)
        return;
    const u8* data = mesh_extra_data.data();
    u32 k;
    std::memcpy(&k, data, 4);
    u32 size = mesh_extra_data.size();
    for (u32 i = 0; i < k; ++i) {
        u32 pair[2];
        std::memcpy(pair, data + 4 + 8 * i, 8);
        // A block ends where the next one starts, so no reader runs into another mesh's.
        u32 end = size;
        // The pairs need not be sorted by offset, so each block looks through all of them for the
        // nearest later start. In an 80-byte blob with offsets 20 and 52, the first block has 32
        // bytes and the second 28; pairs with the same offset share one block.
        for (u32 j = 0; j < k; ++j) {
            u32 other[2];
            std::memcpy(other, data + 4 + 8 * j, 8);
            if (other[1] > pair[1] && other[1] < end)
                end = other[1];
        }
        // Points into the blob, not to a copy, so mesh_extra_data must not be resized from here
        // on.
        meshes[pair[0]]->extra = data + pair[1];
        meshes[pair[0]]->extra_size = end - pair[1];
    }
}

// Finds the first group whose name is not below the one sought. In names 3, 7, 7, 9 a search for 7
// moves high to 2 and then 1, low to 1, and returns the first 7. It needs the sorted order that
// UnitReader::groups insists on.
const NodeGroup* find_node_group(const Array<NodeGroup>& groups, u32 name) {
    u32 low = 0, high = groups.size();
    while (low < high) {
        u32 middle = low + (high - low) / 2;
        if (groups[middle].name < name)
            low = middle + 1;
        else
            high = middle;
    }
    return low < groups.size() && groups[low].name == name ? &groups[low] : nullptr;
}

void* load_unit_resource(void*, const u64* name, InputArchive& archive, Allocator& allocator,
                         RenderResourceContext* context, const EntryProperties*) {
    void* memory = allocator.allocate(sizeof(MeshGeometry), 8).pointer;
    if (!memory)
        return nullptr;
    auto* geometry = new (memory) MeshGeometry(allocator);
    geometry->name = name ? *name : 0;
    // On a refusal the geometry is destroyed and its memory returned, so the caller gets null and
    // owns nothing. Render resources are made only after a complete read.
    if (!geometry->read(archive, IdHash64::to_string(IdHash64(geometry->name)))) {
        geometry->~MeshGeometry();
        allocator.deallocate(memory);
        return nullptr;
    }
    geometry->create_render_resources(context);
    return geometry;
}

void unload_unit_resource(void*, void* data, Allocator& allocator, RenderResourceContext* context) {
    auto* geometry = static_cast<MeshGeometry*>(data);
    // Comes before the destructor, which destroys the meshes that this call walks.
    geometry->release_render_resources(context);
    geometry->~MeshGeometry();
    allocator.deallocate(geometry);
}

void bring_in_unit_resource(void* user, void* data) {
    auto* geometry = static_cast<MeshGeometry*>(data);
    // user points to a pointer to the SDK, so either of the two may be null, and both cases mean
    // there is no physics.
    PhysicsSdk* physics = user ? *static_cast<PhysicsSdk**>(user) : nullptr;
    // Checked once here, so that spawning reads the data without checks: damaged data counts as
    // none, and the units get their template actors only. Without physics nothing reads it.
    UnitPhysicsData physics_data{geometry->physics_data.data(), geometry->physics_data.size()};
    if (physics && !check_unit_physics_data(physics_data)) {
        log_info("unit", "Resource damaged: %s.unit (physics data)",
                 IdHash64::to_string(IdHash64(geometry->name)));
        geometry->physics_data.resize(0);
    }
    if (physics)
        geometry->create_physics_meshes(*physics);
    // Needed without physics as well, so it stands outside the check.
    geometry->attach_mesh_extra_data();
}

void bring_out_unit_resource(void* user, void* data) {
    PhysicsSdk* physics = user ? *static_cast<PhysicsSdk**>(user) : nullptr;
    // Without physics bring_in_unit_resource made no physics meshes, so there are none to release.
    if (physics)
        static_cast<MeshGeometry*>(data)->release_physics_meshes(*physics);
}

void online_unit_resource(void*, void* data, ResourceManager* resources) {
    auto* geometry = static_cast<MeshGeometry*>(data);
    // A second call must do nothing, or the sub-flows' data would be appended to the instance
    // template again.
    if (geometry->flow_prepared)
        return;
    PodArray<u8>& instance = geometry->flow_instance_template;
    FlowResource graph{geometry->flow_data.data(), geometry->flow_data.size()};
    if (graph.size != 0 && resources && graph.subflow_count() != 0) {
        // Taken before the resize, because it is also where the sub-flows' part begins: with 96
        // bytes of its own and 160 extra, the template grows to 256 and that part starts at byte
        // 96.
        u32 own = instance.size();
        u32 extra = graph.instance_data_size(*resources);
        // The refused value is tested first, so that it is never added to the size.
        if (extra == FlowResource::refused || !instance.resize(own + extra)) {
            // Without its sub-flows the graph would run nodes over blocks it does not have.
            log_info("flow", "The flow graph of unit %s is off",
                     IdHash64::to_string(IdHash64(geometry->name)));
            geometry->flow_data.resize(0);
            instance.resize(0);
        } else if (extra != 0) {
            // The addresses are taken after the resize, which may have moved the array.
            graph.init_subflows(instance.data() + own, instance.data());
        }
    }
    geometry->flow_prepared = true;
}

// The search runs to the end, so the last of several templates with the same name decides. The
// mesh stays owned by the resource, and null means that no template has the name.
const MeshData* find_unit_resource_mesh(const void* unit_resource, u32 mesh_name) {
    const MeshData* found = nullptr;
    for (const MeshTemplate* mesh :
         static_cast<const MeshGeometry*>(unit_resource)->mesh_templates) {
        if (mesh->name == mesh_name)
            found = mesh->geometry;
    }
    return found;
}

} // namespace korvalin
