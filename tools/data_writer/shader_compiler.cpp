#include "tools/data_writer/shader_compiler.h"

#include "platform/d3d11/shader_blob.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

extern char** environ;

namespace korvalin::data_writer {

namespace {

using d3d11::ResourceClass;
using d3d11::ShaderStage;

struct StageName {
    const char* name;
    const char* glslang;
};
constexpr StageName stages[] = {{"vertex", "vert"},   {"hull", "tesc"},  {"domain", "tese"},
                                {"geometry", "geom"}, {"pixel", "frag"}, {"compute", "comp"}};

uint32_t stage_number(const std::string& stage) {
    for (uint32_t i = 0; i < std::size(stages); ++i)
        if (stage == stages[i].name)
            return i;
    throw std::invalid_argument("unknown shader stage '" + stage + "'");
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A temporary folder that goes with everything in it.
struct TemporaryFolder {
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvalin-hlsl-XXXXXX");
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a temporary folder for the shader compiler");
        path = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

// SPIR-V opcodes and enumerants the step reads or writes.
namespace op {
constexpr uint32_t name = 5, member_name = 6, entry_point = 15, capability = 17, type_int = 21,
                   type_float = 22, type_vector = 23, type_matrix = 24, type_image = 25,
                   type_sampler = 26, type_array = 28, type_runtime_array = 29, type_struct = 30,
                   type_pointer = 32, constant = 43, variable = 59, load = 61, decorate = 71,
                   member_decorate = 72, image_read = 98, decorate_string = 5632,
                   execution_mode = 16, type_void = 19, type_function = 33, function = 54,
                   store = 62, copy_memory = 63, copy_memory_sized = 64, image_write = 99,
                   atomic_store = 228, atomic_first_changing = 229, atomic_last_changing = 242,
                   atomic_flag_test_and_set = 318, atomic_flag_clear = 319, atomic_float_min = 5614,
                   atomic_float_max = 5615, atomic_float_add = 6035;
}
namespace decoration {
constexpr uint32_t block = 2, buffer_block = 3, row_major = 4, array_stride = 6, matrix_stride = 7,
                   builtin = 11, location = 30, binding = 33, offset = 35, xfb_buffer = 36,
                   xfb_stride = 37, user_semantic = 5635;
}
namespace storage {
constexpr uint32_t uniform_constant = 0, input = 1, uniform = 2, output = 3, cross_workgroup = 5,
                   image = 11, storage_buffer = 12, physical_storage_buffer = 5349;
}
constexpr uint32_t capability_storage_image_write_without_format = 56;
constexpr uint32_t capability_transform_feedback = 53;
constexpr uint32_t execution_mode_xfb = 11;
constexpr uint32_t builtin_position = 0;
constexpr uint32_t header_words = 5;

struct Instruction {
    uint32_t opcode;
    const uint32_t* words; // words[0] is the opcode word
    uint32_t count;
};

template <class Visit> void for_each_instruction(const std::vector<uint32_t>& spirv, Visit visit) {
    for (size_t at = header_words; at < spirv.size();) {
        uint32_t count = spirv[at] >> 16;
        if (count == 0 || at + count > spirv.size())
            throw std::invalid_argument("damaged SPIR-V from the compiler");
        visit(Instruction{spirv[at] & 0xFFFF, &spirv[at], count}, at);
        at += count;
    }
}

std::string literal_string(const uint32_t* words, uint32_t count) {
    const char* text = reinterpret_cast<const char*>(words);
    return std::string(text, strnlen(text, size_t(count) * 4));
}

struct Type {
    uint32_t opcode = 0;
    std::vector<uint32_t> operands; // the words after the result id
};

struct Module {
    std::map<uint32_t, Type> types;
    std::map<uint32_t, uint32_t> constants; // 32-bit integer constants
    std::map<uint32_t, std::string> names;
    std::map<std::pair<uint32_t, uint32_t>, std::string> member_names;
    // id -> (decoration -> first literal)
    std::map<uint32_t, std::map<uint32_t, uint32_t>> decorations;
    std::map<uint32_t, std::string> semantics;
    // (struct id, member) -> (decoration -> first literal)
    std::map<std::pair<uint32_t, uint32_t>, std::map<uint32_t, uint32_t>> member_decorations;
    struct Variable {
        uint32_t id, pointer_type, storage;
    };
    std::vector<Variable> variables;
    std::string entry;

    explicit Module(const std::vector<uint32_t>& spirv) {
        for_each_instruction(spirv, [&](const Instruction& in, size_t) {
            const uint32_t* w = in.words;
            switch (in.opcode) {
            case op::name:
                names[w[1]] = literal_string(w + 2, in.count - 2);
                break;
            case op::member_name:
                member_names[{w[1], w[2]}] = literal_string(w + 3, in.count - 3);
                break;
            case op::entry_point:
                if (entry.empty())
                    entry = literal_string(w + 3, in.count - 3);
                break;
            case op::type_int:
            case op::type_float:
            case op::type_vector:
            case op::type_matrix:
            case op::type_image:
            case op::type_sampler:
            case op::type_array:
            case op::type_runtime_array:
            case op::type_struct:
            case op::type_pointer:
                types[w[1]] = {in.opcode, std::vector<uint32_t>(w + 2, w + in.count)};
                break;
            case op::constant:
                if (in.count == 4)
                    constants[w[2]] = w[3];
                break;
            case op::variable:
                variables.push_back({w[2], w[1], w[3]});
                break;
            case op::decorate:
                decorations[w[1]][w[2]] = in.count > 3 ? w[3] : 1;
                break;
            case op::member_decorate:
                member_decorations[{w[1], w[2]}][w[3]] = in.count > 4 ? w[4] : 1;
                break;
            case op::decorate_string:
                if (w[2] == decoration::user_semantic)
                    semantics[w[1]] = literal_string(w + 3, in.count - 3);
                break;
            }
        });
    }

    const Type& type(uint32_t id) const {
        auto found = types.find(id);
        if (found == types.end())
            throw std::invalid_argument("SPIR-V names a type it does not declare");
        return found->second;
    }
    bool decorated(uint32_t id, uint32_t what) const {
        auto found = decorations.find(id);
        return found != decorations.end() && found->second.count(what);
    }
    uint32_t decoration_value(uint32_t id, uint32_t what) const {
        return decorations.at(id).at(what);
    }

    // Bytes a value of the type takes in a constant buffer; member decorations give the
    // strides of matrices (and whether they are stored by rows).
    uint32_t size_of(uint32_t id, const std::map<uint32_t, uint32_t>* member = nullptr) const {
        const Type& t = type(id);
        switch (t.opcode) {
        case op::type_int:
        case op::type_float:
            return t.operands[0] / 8;
        case op::type_vector:
            return t.operands[1] * size_of(t.operands[0]);
        case op::type_matrix: {
            const Type& column = type(t.operands[0]);
            uint32_t columns = t.operands[1], rows = column.operands[1];
            uint32_t scalar = size_of(column.operands[0]);
            uint32_t stride = member && member->count(decoration::matrix_stride)
                                  ? member->at(decoration::matrix_stride)
                                  : 16;
            bool by_rows = member && member->count(decoration::row_major);
            uint32_t vectors = by_rows ? rows : columns, length = by_rows ? columns : rows;
            return (vectors - 1) * stride + length * scalar;
        }
        case op::type_array: {
            uint32_t length = constants.count(t.operands[1]) ? constants.at(t.operands[1]) : 1;
            uint32_t stride = decorated(id, decoration::array_stride)
                                  ? decoration_value(id, decoration::array_stride)
                                  : size_of(t.operands[0], member);
            return (length - 1) * stride + size_of(t.operands[0], member);
        }
        case op::type_struct: {
            uint32_t size = 0;
            for (uint32_t m = 0; m < t.operands.size(); ++m) {
                auto found = member_decorations.find({id, m});
                const std::map<uint32_t, uint32_t>* decorations_of =
                    found == member_decorations.end() ? nullptr : &found->second;
                uint32_t offset = decorations_of && decorations_of->count(decoration::offset)
                                      ? decorations_of->at(decoration::offset)
                                      : size;
                size = std::max(size, offset + size_of(t.operands[m], decorations_of));
            }
            return size;
        }
        default:
            throw std::invalid_argument("a constant buffer holds a type the blob cannot size");
        }
    }

    // The engine's variable type of a float scalar, vector or 4x4 matrix (rows or columns of
    // 16 bytes); -1 for anything else.
    int32_t variable_type(uint32_t id, const std::map<uint32_t, uint32_t>* member) const {
        const Type& t = type(id);
        if (t.opcode == op::type_float && t.operands[0] == 32)
            return 0;
        if (t.opcode == op::type_vector && t.operands[1] >= 2 && t.operands[1] <= 4 &&
            variable_type(t.operands[0], nullptr) == 0)
            return int32_t(t.operands[1]) - 1;
        if (t.opcode == op::type_matrix && t.operands[1] == 4 &&
            variable_type(t.operands[0], nullptr) == 3 &&
            (!member || !member->count(decoration::matrix_stride) ||
             member->at(decoration::matrix_stride) == 16))
            return 4;
        return -1;
    }

    // The members of a constant buffer's block that the engine can describe.
    std::vector<ShaderConstant> constants_of(uint32_t block) const {
        constexpr uint32_t element_sizes[] = {4, 8, 12, 16, 64};
        std::vector<ShaderConstant> out;
        const Type& t = type(block);
        for (uint32_t m = 0; m < t.operands.size(); ++m) {
            auto found = member_decorations.find({block, m});
            const std::map<uint32_t, uint32_t>* member =
                found == member_decorations.end() ? nullptr : &found->second;
            auto name = member_names.find({block, m});
            if (!member || !member->count(decoration::offset) || name == member_names.end())
                continue;
            ShaderConstant constant{name->second, 0, 1, member->at(decoration::offset)};
            int32_t kind = variable_type(t.operands[m], member);
            const Type& value = type(t.operands[m]);
            if (kind < 0 && value.opcode == op::type_array && constants.count(value.operands[1])) {
                // Arrays are described as packed: a stride wider than the element (HLSL's
                // 16-byte rows for scalars) cannot be said.
                int32_t element = variable_type(value.operands[0], member);
                if (element >= 0 && decorated(t.operands[m], decoration::array_stride) &&
                    decoration_value(t.operands[m], decoration::array_stride) ==
                        element_sizes[element]) {
                    kind = element + 5;
                    constant.count = constants.at(value.operands[1]);
                }
            }
            if (kind < 0)
                continue;
            constant.type = uint32_t(kind);
            out.push_back(constant);
        }
        return out;
    }
};

// Whether the module writes memory that outlives its invocations: an image write, or a store,
// copy or atomic operation through a pointer into a buffer or an image. Pointers are followed by
// their types' storage classes; ids are unique in a module, so in function bodies an instruction
// whose first operand is a pointer type makes a pointer of that class.
bool writes_outside_invocations(const std::vector<uint32_t>& spirv) {
    std::map<uint32_t, uint32_t> pointer_types, pointers; // id -> storage class
    bool in_functions = false, writes = false;
    auto outside = [&](uint32_t pointer) {
        auto found = pointers.find(pointer);
        if (found == pointers.end())
            return false;
        uint32_t storage = found->second;
        return storage == storage::uniform || storage == storage::storage_buffer ||
               storage == storage::image || storage == storage::cross_workgroup ||
               storage == storage::physical_storage_buffer;
    };
    for_each_instruction(spirv, [&](const Instruction& in, size_t) {
        const uint32_t* w = in.words;
        if (in.opcode == op::type_pointer && in.count >= 3) {
            pointer_types[w[1]] = w[2];
            return;
        }
        in_functions |= in.opcode == op::function;
        if ((in_functions || in.opcode == op::variable) && in.count >= 3 &&
            pointer_types.count(w[1]))
            pointers[w[2]] = pointer_types[w[1]];
        switch (in.opcode) {
        case op::image_write:
            writes = true;
            break;
        case op::store:
        case op::copy_memory:
        case op::copy_memory_sized:
        case op::atomic_store:
        case op::atomic_flag_clear:
            writes |= in.count >= 2 && outside(w[1]);
            break;
        case op::atomic_flag_test_and_set:
        case op::atomic_float_min:
        case op::atomic_float_max:
        case op::atomic_float_add:
            writes |= in.count >= 4 && outside(w[3]);
            break;
        default:
            if (in.opcode >= op::atomic_first_changing && in.opcode <= op::atomic_last_changing)
                writes |= in.count >= 4 && outside(w[3]);
        }
    });
    return writes;
}

// Splits "TEXCOORD3" into "TEXCOORD" and 3, as the platform reads semantics.
std::pair<std::string, uint32_t> split_semantic(const std::string& semantic) {
    size_t digits = semantic.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(semantic[digits - 1])))
        --digits;
    if (digits == semantic.size() || digits == 0)
        return {semantic, 0};
    return {semantic.substr(0, digits), uint32_t(std::stoul(semantic.substr(digits)))};
}

// The quoted names of a text's #include directives. glslang joins continued lines and reads
// comments as spaces before it looks for a directive, so this scan does the same; a '#' counts
// wherever it stands, which finds every include glslang acts on, and at worst one it would not.
std::vector<std::string> quoted_includes(const std::string& text) {
    std::string joined;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && text.compare(i + 1, 1, "\n") == 0)
            i += 1;
        else if (text[i] == '\\' && text.compare(i + 1, 2, "\r\n") == 0)
            i += 2;
        else
            joined += text[i];
    }
    std::string code;
    for (size_t i = 0; i < joined.size(); ++i) {
        if (joined.compare(i, 2, "//") == 0) {
            i = std::min(joined.find('\n', i), joined.size()) - 1;
            code += ' ';
        } else if (joined.compare(i, 2, "/*") == 0) {
            i = std::min(joined.find("*/", i + 2), joined.size() - 2) + 1;
            code += ' ';
        } else {
            code += joined[i];
        }
    }
    auto blank = [&](size_t at) {
        while (at < code.size() && (code[at] == ' ' || code[at] == '\t'))
            ++at;
        return at;
    };
    std::vector<std::string> names;
    for (size_t hash = code.find('#'); hash != std::string::npos; hash = code.find('#', hash + 1)) {
        size_t at = blank(hash + 1);
        if (code.compare(at, 7, "include") != 0 ||
            (at + 7 < code.size() &&
             (std::isalnum(static_cast<unsigned char>(code[at + 7])) || code[at + 7] == '_')))
            continue;
        at = blank(at + 7);
        if (at >= code.size() || code[at] != '"')
            continue; // glslang resolves no other form against a folder
        size_t end = code.find_first_of("\"\n", at + 1);
        if (end != std::string::npos && code[end] == '"')
            names.push_back(code.substr(at + 1, end - at - 1));
    }
    return names;
}

bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto [end, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// Follows the text's includes the way glslang's includer will: each name beside the including
// file first (outermost last), then in the include folder. Every name must stay within the
// folder, lexically and once links are followed. A file met twice is read once, so include
// guards that the scan cannot see end a cycle.
void check_includes(const std::string& text, const std::filesystem::path& folder,
                    const std::filesystem::path& real_folder,
                    std::vector<std::filesystem::path>& beside,
                    std::set<std::filesystem::path>& seen) {
    for (std::string name : quoted_includes(text)) {
        std::replace(name.begin(), name.end(), '\\', '/'); // as glslang's includer does
        std::filesystem::path relative(name);
        bool escapes = name.empty() || relative.is_absolute() ||
                       std::any_of(relative.begin(), relative.end(),
                                   [](const std::filesystem::path& step) { return step == ".."; });
        if (escapes)
            throw std::invalid_argument("#include \"" + name +
                                        "\": an include names a file of the shader library's "
                                        "folder, by a path within it");
        if (folder.empty())
            throw std::invalid_argument("#include \"" + name + "\": this shader has no include "
                                        "folder");
        std::vector<std::filesystem::path> places(beside.rbegin(), beside.rend());
        places.push_back(folder);
        auto found = std::find_if(places.begin(), places.end(), [&](const auto& place) {
            return std::filesystem::is_regular_file(place / relative);
        });
        if (found == places.end())
            throw std::invalid_argument("#include \"" + name + "\": no such file in " +
                                        folder.string());
        std::filesystem::path path = *found / relative;
        std::filesystem::path real = std::filesystem::canonical(path);
        if (!lies_within(real, real_folder))
            throw std::invalid_argument("#include \"" + name + "\" leads out of " +
                                        folder.string() + ", to " + real.string());
        if (!seen.insert(real).second)
            continue;
        beside.push_back(path.parent_path());
        check_includes(read_file(real), folder, real_folder, beside, seen);
        beside.pop_back();
    }
}

} // namespace

std::vector<uint32_t> compile_to_spirv(const HlslShader& shader) {
    uint32_t stage = stage_number(shader.stage);
    std::filesystem::path include_folder(shader.include_folder);
    std::vector<std::filesystem::path> beside;
    std::set<std::filesystem::path> seen;
    std::error_code missing;
    std::filesystem::path real_folder =
        include_folder.empty() ? include_folder
                               : std::filesystem::canonical(include_folder, missing);
    if (missing)
        throw std::invalid_argument("no include folder " + shader.include_folder);
    check_includes(shader.source, include_folder, real_folder, beside, seen);
    TemporaryFolder folder;
    std::filesystem::path source = folder.path / "shader.hlsl";
    std::filesystem::path output = folder.path / "shader.spv";
    std::filesystem::path log = folder.path / "compiler.log";
    std::ofstream(source, std::ios::binary) << shader.source;

    auto base = [&](ResourceClass resource_class) {
        return std::to_string(d3d11::binding_of(ShaderStage(stage), resource_class, 0));
    };
    std::vector<std::string> arguments = {
        KORVALIN_GLSLANG_VALIDATOR,
        "-D",
        "-V",
        "--hlsl-iomap",
        "-fhlsl_functionality1",
        "--auto-map-bindings",
        "-S",
        stages[stage].glslang,
        "-e",
        shader.entry,
        "--shift-texture-binding",
        base(ResourceClass::texture),
        "--shift-sampler-binding",
        base(ResourceClass::sampler),
        "--shift-cbuffer-binding",
        base(ResourceClass::constant_buffer),
        "--shift-UAV-binding",
        base(ResourceClass::unordered_access),
        "-o",
        output.string(),
    };
    for (const std::string& define : shader.defines)
        arguments.push_back("-D" + define);
    if (!include_folder.empty())
        arguments.push_back("-I" + include_folder.string());
    arguments.push_back(source.string());

    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = 0;
    int spawned = posix_spawn(&child, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0)
        throw std::runtime_error(std::string("cannot run ") + KORVALIN_GLSLANG_VALIDATOR + ": " +
                                 std::strerror(spawned));
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::invalid_argument("shader '" + shader.entry + "' (" + shader.stage +
                                    ") does not compile:\n" + read_file(log));
    std::string bytes = read_file(output);
    if (bytes.size() < header_words * 4 || bytes.size() % 4 != 0)
        throw std::runtime_error("the shader compiler wrote no SPIR-V module");
    std::vector<uint32_t> spirv(bytes.size() / 4);
    std::memcpy(spirv.data(), bytes.data(), bytes.size());
    // A kernel's only effect is what it writes. glslang drops everything after an unconditional
    // return, which leaves a kernel that does nothing yet binds and dispatches as if it worked.
    if (shader.stage == "compute" && !writes_outside_invocations(spirv))
        throw std::invalid_argument("compute entry '" + shader.entry +
                                    "' writes nothing once compiled: no image, buffer or atomic "
                                    "write is left (code after an unconditional return is "
                                    "dropped)");
    return spirv;
}

void make_write_only_images_formatless(std::vector<uint32_t>& spirv) {
    // Image types that some read goes through: loads give the image's value its type.
    std::map<uint32_t, uint32_t> value_types;
    std::set<uint32_t> read_types;
    std::vector<size_t> storage_images;
    bool has_capability = false;
    size_t first_capability = 0;
    for_each_instruction(spirv, [&](const Instruction& in, size_t at) {
        if (in.opcode == op::capability) {
            if (!first_capability)
                first_capability = at;
            has_capability |= in.words[1] == capability_storage_image_write_without_format;
        } else if (in.opcode == op::load) {
            value_types[in.words[2]] = in.words[1];
        } else if (in.opcode == op::image_read && value_types.count(in.words[3])) {
            read_types.insert(value_types[in.words[3]]);
        } else if (in.opcode == op::type_image && in.count >= 9 && in.words[7] == 2) {
            storage_images.push_back(at);
        }
    });
    bool changed = false;
    for (size_t at : storage_images) {
        uint32_t& format = spirv[at + 8];
        if (!read_types.count(spirv[at + 1]) && format != 0) {
            format = 0; // Unknown
            changed = true;
        }
    }
    if (changed && !has_capability)
        spirv.insert(spirv.begin() + std::ptrdiff_t(first_capability),
                     {2u << 16 | op::capability, capability_storage_image_write_without_format});
}

void add_transform_feedback(std::vector<uint32_t>& spirv, const std::vector<uint32_t>& entries) {
    Module module(spirv);
    static const char* const semantics[] = {"POSITION", "NORMAL", "TEXCOORD"};
    // The stage's outputs by upper-case semantic and index; SV_Position is the position.
    std::map<std::pair<std::string, uint32_t>, const Module::Variable*> outputs;
    for (const Module::Variable& variable : module.variables) {
        if (variable.storage != storage::output)
            continue;
        std::string semantic =
            module.semantics.count(variable.id) ? module.semantics.at(variable.id) : "";
        for (char& c : semantic)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        std::pair<std::string, uint32_t> key = split_semantic(semantic);
        if (key.first == "SV_POSITION" ||
            (module.decorated(variable.id, decoration::builtin) &&
             module.decoration_value(variable.id, decoration::builtin) == builtin_position))
            key.first = "POSITION";
        outputs[key] = &variable;
    }
    struct Capture {
        uint32_t variable, slot, offset;
    };
    std::vector<Capture> captures;
    uint32_t strides[4] = {};
    for (size_t i = 0; i + 5 <= entries.size(); i += 5) {
        const uint32_t* entry = &entries[i];
        if (entry[0] > 2 || entry[4] > 3)
            throw std::invalid_argument("a stream-output entry of an unknown semantic or slot");
        std::string name = std::string(semantics[entry[0]]) + std::to_string(entry[1]);
        auto found = outputs.find({semantics[entry[0]], entry[1]});
        if (found == outputs.end())
            throw std::invalid_argument("stream output of " + name +
                                        ", which the stage does not write");
        const Module::Variable& output = *found->second;
        const Type* value = &module.type(module.type(output.pointer_type).operands[1]);
        uint32_t components = value->opcode == op::type_vector ? value->operands[1] : 1;
        // Transform feedback captures whole outputs.
        if (entry[2] != 0 || entry[3] != components)
            throw std::invalid_argument("stream output of part of " + name + ": its " +
                                        std::to_string(components) +
                                        " components are captured whole");
        captures.push_back({output.id, entry[4], strides[entry[4]]});
        strides[entry[4]] += 4 * components;
    }
    if (captures.empty())
        return;

    // Decorations go before the first type, the mode after the entry points and modes, the
    // capability after the others; inserted from the back so that earlier places hold.
    size_t first_type = 0, after_modes = 0, after_capabilities = 0;
    uint32_t entry_id = 0;
    bool has_capability = false;
    for_each_instruction(spirv, [&](const Instruction& in, size_t at) {
        if (in.opcode == op::capability) {
            after_capabilities = at + in.count;
            has_capability |= in.words[1] == capability_transform_feedback;
        } else if (in.opcode == op::entry_point || in.opcode == op::execution_mode) {
            after_modes = at + in.count;
            if (in.opcode == op::entry_point && !entry_id)
                entry_id = in.words[2];
        } else if (!first_type && in.opcode >= op::type_void && in.opcode <= op::type_function) {
            first_type = at;
        }
    });
    if (!first_type || !after_modes || !after_capabilities)
        throw std::invalid_argument("SPIR-V without the sections stream output is declared in");
    std::vector<uint32_t> annotations;
    for (const Capture& capture : captures) {
        for (auto [what, value] : {std::pair{decoration::xfb_buffer, capture.slot},
                                   {decoration::xfb_stride, strides[capture.slot]},
                                   {decoration::offset, capture.offset}})
            annotations.insert(annotations.end(),
                               {4u << 16 | op::decorate, capture.variable, what, value});
    }
    spirv.insert(spirv.begin() + std::ptrdiff_t(first_type), annotations.begin(),
                 annotations.end());
    spirv.insert(spirv.begin() + std::ptrdiff_t(after_modes),
                 {3u << 16 | op::execution_mode, entry_id, execution_mode_xfb});
    if (!has_capability)
        spirv.insert(spirv.begin() + std::ptrdiff_t(after_capabilities),
                     {2u << 16 | op::capability, capability_transform_feedback});
}

ShaderReflection reflect(const std::vector<uint32_t>& spirv, uint32_t stage) {
    Module module(spirv);
    ShaderReflection reflection;
    reflection.stage = stage;
    reflection.entry = module.entry;
    for (const Module::Variable& variable : module.variables) {
        const Type& pointer = module.type(variable.pointer_type);
        uint32_t pointee = pointer.operands[1];
        if (variable.storage == storage::input) {
            if (module.decorated(variable.id, decoration::builtin) ||
                !module.decorated(variable.id, decoration::location))
                continue;
            ShaderInput input;
            std::tie(input.semantic, input.semantic_index) = split_semantic(
                module.semantics.count(variable.id) ? module.semantics[variable.id] : "");
            if (input.semantic.empty())
                throw std::invalid_argument("an input of the shader has no semantic");
            input.location = module.decoration_value(variable.id, decoration::location);
            const Type* value = &module.type(pointee);
            // Geometry and tessellation stages read one value per vertex of their primitive or
            // patch: the signature is the element's.
            if (value->opcode == op::type_array && stage != 0 && stage != 4 && stage != 5)
                value = &module.type(value->operands[0]);
            input.component_count = 1;
            if (value->opcode == op::type_vector) {
                input.component_count = value->operands[1];
                value = &module.type(value->operands[0]);
            }
            if (value->opcode == op::type_float)
                input.component_type = 3;
            else if (value->opcode == op::type_int)
                input.component_type = value->operands[1] ? 2 : 1;
            else
                throw std::invalid_argument("input " + input.semantic +
                                            " is not a scalar or a vector");
            reflection.inputs.push_back(input);
            continue;
        }
        if ((variable.storage != storage::uniform_constant &&
             variable.storage != storage::uniform && variable.storage != storage::storage_buffer) ||
            !module.decorated(variable.id, decoration::binding))
            continue;
        ShaderResource resource;
        resource.binding = module.decoration_value(variable.id, decoration::binding);
        uint32_t local = resource.binding - stage * 256;
        if (resource.binding < stage * 256 || local >= 256)
            throw std::invalid_argument("a resource's binding lies outside its stage");
        for (uint32_t c = uint32_t(ResourceClass::count); c-- > 0;)
            if (local >= d3d11::class_base[c]) {
                resource.resource_class = c;
                resource.slot = local - d3d11::class_base[c];
                break;
            }
        if (resource.slot >= d3d11::class_slots[resource.resource_class])
            throw std::invalid_argument("a resource's register is out of range");
        uint32_t value_type = pointee;
        uint32_t kind = module.type(value_type).opcode;
        if (kind == op::type_array || kind == op::type_runtime_array)
            throw std::invalid_argument("arrays of resources are not supported");
        const Type& value = module.type(value_type);
        if (value.opcode == op::type_sampler) {
            resource.descriptor_type = 0;
        } else if (value.opcode == op::type_image) {
            bool buffer = value.operands[1] == 5; // Dim Buffer
            resource.descriptor_type = value.operands[5] == 2 ? (buffer ? 5 : 3) : (buffer ? 4 : 2);
        } else if (value.opcode == op::type_struct) {
            bool constants = variable.storage == storage::uniform &&
                             module.decorated(value_type, decoration::block);
            resource.descriptor_type = constants ? 6 : 7;
            if (constants) {
                resource.size = (module.size_of(value_type) + 15) / 16 * 16;
                resource.constants = module.constants_of(value_type);
            }
        } else {
            throw std::invalid_argument("a resource of a kind the blob cannot say");
        }
        uint32_t named = variable.storage == storage::uniform ? value_type : variable.id;
        resource.name = module.names.count(named) ? module.names[named] : "";
        reflection.resources.push_back(resource);
    }
    std::sort(reflection.inputs.begin(), reflection.inputs.end(),
              [](const ShaderInput& a, const ShaderInput& b) { return a.location < b.location; });
    std::sort(
        reflection.resources.begin(), reflection.resources.end(),
        [](const ShaderResource& a, const ShaderResource& b) { return a.binding < b.binding; });
    return reflection;
}

std::string shader_blob(const ShaderReflection& reflection, const std::vector<uint32_t>& spirv) {
    std::string strings = reflection.entry + '\0';
    auto add_text = [&](const std::string& text) {
        uint32_t offset = uint32_t(strings.size());
        strings += text + '\0';
        return offset;
    };
    std::vector<uint32_t> words = {d3d11::shader_blob_magic,
                                   d3d11::shader_blob_version,
                                   reflection.stage,
                                   uint32_t(reflection.inputs.size()),
                                   uint32_t(reflection.resources.size()),
                                   0,
                                   uint32_t(spirv.size()),
                                   0};
    for (const ShaderInput& input : reflection.inputs)
        words.insert(words.end(), {add_text(input.semantic), input.semantic_index, input.location,
                                   input.component_type, input.component_count});
    for (const ShaderResource& resource : reflection.resources)
        words.insert(words.end(), {add_text(resource.name), resource.resource_class, resource.slot,
                                   resource.binding, resource.descriptor_type, resource.size});
    strings.resize((strings.size() + 3) / 4 * 4, '\0');
    words[5] = uint32_t(strings.size());
    std::string blob(reinterpret_cast<const char*>(words.data()), words.size() * 4);
    blob += strings;
    blob.append(reinterpret_cast<const char*>(spirv.data()), spirv.size() * 4);
    return blob;
}

uint32_t shader_stage_number(const std::string& stage) {
    return stage_number(stage);
}

std::string compile_hlsl(const HlslShader& shader) {
    std::vector<uint32_t> spirv = compile_to_spirv(shader);
    make_write_only_images_formatless(spirv);
    return shader_blob(reflect(spirv, stage_number(shader.stage)), spirv);
}

} // namespace korvalin::data_writer
