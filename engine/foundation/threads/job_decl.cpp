/*
 * Does the batch arithmetic for jobs: batch_count builds on batch_size, and slice points a copied
 * declaration at one batch's share.
 */
#include "foundation/threads/job_decl.h"

namespace korvalin {

void JobDecl::set_argument(u32 i, void* base, u64 stride, u32 kind) {
    if (i >= max_job_arguments)
        return;
    arguments[i] = {base, stride, kind};
    // Setting only slot 3 makes the count 4, so slice walks slots 0 to 2 as well.
    if (argument_count < i + 1)
        argument_count = i + 1;
}

JobDecl JobDecl::slice(const JobDecl& declaration, u32 batch, u32 first, u32 count) {
    JobDecl slice = declaration;
    for (u32 i = 0; i < slice.argument_count; ++i) {
        JobArgument& argument = slice.arguments[i];
        // For batch 2 with first 64 and a stride of 16, a per-batch base moves 32 bytes, any other
        // 1024.
        u64 steps = argument.kind == job_argument_per_batch ? batch : first;
        argument.base = static_cast<char*>(argument.base) + steps * argument.stride;
    }
    slice.first = first;
    slice.count = count;
    return slice;
}

u32 batch_size(u32 n, const BatchPolicy& policy) {
    u32 per_target = policy.target_batches == 0
                         ? 0
                         : u32((u64(n) + policy.target_batches - 1) / policy.target_batches);
    u32 size = policy.min_batch_size > per_target ? policy.min_batch_size : per_target;
    if (size > n)
        size = n;
    u32 alignment = policy.alignment == 0 ? 1 : policy.alignment;
    // Rounding up follows the clamp, so the size can exceed n: 5 items with alignment 8 give 8,
    // and batch_count 1.
    return u32((u64(size) + alignment - 1) / alignment * alignment);
}

u32 batch_count(u32 n, const BatchPolicy& policy) {
    if (n == 0)
        return 0;
    u32 size = batch_size(n, policy);
    return size == 0 ? 0 : u32((u64(n) + size - 1) / size);
}

} // namespace korvalin
