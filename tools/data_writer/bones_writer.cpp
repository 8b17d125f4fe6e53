/*
 * Compiles a skeleton description into one flat block of bytes. The whole text is first read into
 * two lists, because the counts that open the block are known only at its end.
 */
#include "tools/data_writer/bones_writer.h"

#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"

#include <stdexcept>

namespace korvalin::data_writer {

std::string write_bones(const std::string& text) {
    std::vector<std::string> names;
    std::vector<uint32_t> levels;
    each_statement(text, [&](const std::string& keyword, const std::vector<std::string>& words) {
        if (words.size() != 1)
            throw std::invalid_argument(keyword + " takes one word");
        if (keyword == "bone")
            names.push_back(words[0]);
        else if (keyword == "lod")
            levels.push_back(uint32_t(whole(words[0], UINT32_MAX)));
        else
            throw std::invalid_argument("unknown statement '" + keyword + "'");
    });
    // Done after the last statement, so a lod line may stand before the bones it counts. A level
    // equal to the bone count passes: with three bones, "lod 3" is accepted and "lod 4" is not.
    for (uint32_t level : levels)
        if (level > names.size())
            throw std::invalid_argument("a LOD level of " + std::to_string(level) + " bones, of " +
                                        std::to_string(names.size()));
    std::string out;
    put(out, uint32_t(names.size()));
    put(out, uint32_t(levels.size()));
    for (const std::string& name : names)
        put(out, id32_of(name));
    for (uint32_t level : levels)
        put(out, level);
    for (const std::string& name : names)
        out.append(name).push_back('\0');
    return out;
}

} // namespace korvalin::data_writer
