// The control-flow and utility modifiers of resource generators (resource_generators.h):
// "dynamic_branch" runs one of two nested lists, chosen at every run from the render settings,
// the render caps and the shading environment's values; "loop" runs its body once per element
// of a shading-environment array, binding each element's address in the run's variable bindings;
// "generate_mips" regenerates a render target's mip chain at its step.
//
// Made, run and freed by their generator set (resource_generators.cpp); render thread for runs.
// Failure: nothing fails. A branch with environment conditions and no environment takes its fail
// list; a loop without an environment, without bindings or without its count variable runs
// nothing; a mip target the run's set lacks is skipped (logged once per modifier).
#pragma once

#include "renderer/generators/resource_generators.h"

namespace korvalin {

class DynamicBranchModifier final : public GeneratorModifier {
public:
    explicit DynamicBranchModifier(ResourceGenerator& owner);
    void parse(const BinaryConfigValue& config, RenderResourceContext* create);
    // Whether settings, caps and every environment member hold for this run.
    bool passes(const ResourceGeneratorParams& params) const;
    void run(RenderContext& context, u64 layer_key, u32* step, ResourceGeneratorParams& params);

    ResourceGenerator& generator;
    BinaryConfigValue render_settings;
    BinaryConfigValue render_caps;
    BinaryConfigValue shading_environment;
    ModifierList pass_list;
    ModifierList fail_list;
};

class LoopModifier final : public GeneratorModifier {
public:
    struct IndexedVariable {
        u32 source_array; // IdHash32
        u32 variable;     // IdHash32
    };

    explicit LoopModifier(ResourceGenerator& owner);
    void parse(const BinaryConfigValue& config, RenderResourceContext* create);
    void run(RenderContext& context, u64 layer_key, u32* step, ResourceGeneratorParams& params);

    ResourceGenerator& generator;
    u32 count_variable = 0;
    PodArray<IndexedVariable> indexed_variables;
    ModifierList body;
};

class GenerateMipsModifier final : public GeneratorModifier {
public:
    GenerateMipsModifier() : GeneratorModifier(modifier_generate_mips) {}
    // False, with a log, when "target" is not a string: the modifier is left out.
    bool parse(const BinaryConfigValue& config);
    void run(RenderContext& context, u64 key, ResourceGeneratorParams& params);

    u32 target = 0;
    bool missing_logged = false;
};

} // namespace korvalin
