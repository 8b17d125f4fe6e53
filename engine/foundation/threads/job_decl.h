// JobDecl: a job's function, name, item count and up to eight argument arrays, and the
// BatchPolicy arithmetic that cuts its items into batches.
//
// A declaration is a plain value that its submitter fills and owns; each batch receives its own
// slice: a copy whose arguments already point at the batch's first element and whose first and
// count name the batch's items. Job functions read only the arguments, argument_count, count and
// first of the declaration they are given. No lock, no allocation; nothing fails.
#pragma once

#include "foundation/types.h"

namespace korvalin {

struct JobDecl;
using JobFunction = void (*)(const JobDecl* slice);

constexpr u32 max_job_arguments = 8;
// Argument kind of an array with one element per batch; every other kind has one element per
// item (a stride of 0 shares one object between all batches).
constexpr u32 job_argument_per_batch = 4;

struct JobArgument {
    void* base = nullptr;
    u64 stride = 0;
    u32 kind = 0;
};

struct JobDecl {
    JobArgument arguments[max_job_arguments];
    u32 argument_count = 0;
    u32 count = 0; // items of the declaration, or of this slice
    u32 first = 0; // index of this slice's first item in the whole job
    JobFunction function = nullptr;
    const char* name = nullptr; // not copied: must outlive the job

    void init(const char* job_name) {
        argument_count = 0;
        function = nullptr;
        name = job_name;
    }
    void set_function(JobFunction f) { function = f; }
    void set_count(u32 n) { count = n; }
    // Slots past the last one are ignored.
    void set_argument(u32 i, void* base, u64 stride, u32 kind);
    void clear() { argument_count = 0; }

    template <class T> T* argument(u32 i) const { return static_cast<T*>(arguments[i].base); }

    static JobDecl slice(const JobDecl& declaration, u32 batch, u32 first, u32 count);
};

struct BatchPolicy {
    u32 target_batches = 0; // 0: no target
    u32 min_batch_size = 1;
    u32 alignment = 1; // batch sizes are raised to a multiple of this
};

// Items per batch for n items: the larger of the minimum and n / target (rounded up), at most n,
// then raised to the alignment. 0 when the policy gives neither a target nor a minimum.
u32 batch_size(u32 n, const BatchPolicy& policy);
u32 batch_count(u32 n, const BatchPolicy& policy);

} // namespace korvalin
