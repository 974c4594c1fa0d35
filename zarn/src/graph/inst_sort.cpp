// The instrument's instance list in sorted order (sources before sinks)
// with the thread contexts: the sort by passes, its linear form, and the
// incremental sort of one new connection into a sorted list.
#include <string.h>

#include <algorithm>

#include <zarn/zarn_ep.h>
#include <zarn/zarn_status.h>

#include "inst_sort.h"

// Any change of the list's order but an append leaves it unsorted.
void zarn_ep_inst_unlink(zarn_ep_inst *inst)
{
    zarn_instrument *ins = inst->instrument;
    if (!inst->inst_prev && ins->instances != inst)
        return;
    if (inst->inst_prev)
        inst->inst_prev->inst_next = inst->inst_next;
    else
        ins->instances = inst->inst_next;
    if (inst->inst_next)
        inst->inst_next->inst_prev = inst->inst_prev;
    else
        ins->inst_tail = inst->inst_prev;
    inst->inst_next = inst->inst_prev = NULL;
    ins->sorted = 0;
    ins->unsettled = NULL;
}

void zarn_ep_inst_append(zarn_ep_inst *inst)
{
    zarn_instrument *ins = inst->instrument;
    zarn_ep_inst *tail = ins->inst_tail;
    inst->inst_prev = tail;
    inst->inst_next = NULL;
    if (tail)
        tail->inst_next = inst;
    else
        ins->instances = inst;
    ins->inst_tail = inst;
}

namespace {

zarn_thread_ctx merge_ctx(zarn_thread_ctx a, zarn_thread_ctx b)
{
    if (a == ZARN_CTX_UNKNOWN)
        return b;
    if (b == ZARN_CTX_UNKNOWN)
        return a;
    if (a == b && a != ZARN_CTX_NONE)
        return a;
    return ZARN_CTX_NONE;
}

void move_to_tail(zarn_ep_inst *inst)
{
    zarn_ep_inst_unlink(inst);
    zarn_ep_inst_append(inst);
}

// The sort by passes as stated: each pass walks the unplaced instances from
// the head, placing those whose sources are all placed.  Only used when the
// linear form below cannot get its scratch memory.
int sort_by_passes(zarn_instrument *ins)
{
    for (zarn_ep_inst *i = ins->instances; i; i = i->inst_next)
        i->index = -1;
    int32_t next_index = 0;
    for (;;) {
        bool placed = false, skipped = false;
        zarn_ep_inst *cur = ins->instances;
        while (cur && cur->index == -1) {
            zarn_ep_inst *following = cur->inst_next;
            bool ready = true;
            zarn_thread_ctx merged = ZARN_CTX_UNKNOWN;
            bool first = true;
            for (zarn_ep_conn *c = cur->incoming; c; c = c->in_next) {
                if (c->source->index == -1) {
                    ready = false;
                    break;
                }
                merged = first ? c->source->output_ctx : merge_ctx(merged, c->source->output_ctx);
                first = false;
            }
            if (ready && merged == ZARN_CTX_NONE && !(cur->flags & ZARN_EP_INPUT_ANY_CTX))
                ready = false;
            if (!ready) {
                skipped = true;
            } else {
                cur->input_ctx = merged;
                if (cur->flags & ZARN_EP_OUTPUT_INST_THREAD)
                    cur->output_ctx = (zarn_thread_ctx)cur;
                else if (cur->flags & ZARN_EP_OUTPUT_SESSION_THREAD)
                    cur->output_ctx = ZARN_CTX_SESSION;
                else if (cur->spec->input_count == 0)
                    cur->output_ctx = ZARN_CTX_NONE;
                else
                    cur->output_ctx = merged;
                move_to_tail(cur);
                cur->index = next_index++;
                placed = true;
            }
            cur = following;
        }
        if (placed && skipped)
            continue;
        return skipped ? ZARN_ERR_CONNECTION : 0;
    }
}


// The contexts an instance gets when placed with these merged sources;
// false when it is refused.
bool place_ctx(const zarn_ep_inst *i, zarn_thread_ctx merged, zarn_thread_ctx *in, zarn_thread_ctx *out)
{
    if (merged == ZARN_CTX_NONE && !(i->flags & ZARN_EP_INPUT_ANY_CTX))
        return false;
    *in = merged;
    if (i->flags & ZARN_EP_OUTPUT_INST_THREAD)
        *out = (zarn_thread_ctx)i;
    else if (i->flags & ZARN_EP_OUTPUT_SESSION_THREAD)
        *out = ZARN_CTX_SESSION;
    else if (i->spec->input_count == 0)
        *out = ZARN_CTX_NONE;
    else
        *out = merged;
    return true;
}

zarn_thread_ctx merged_sources(const zarn_ep_inst *i)
{
    zarn_thread_ctx merged = ZARN_CTX_UNKNOWN;
    bool first = true;
    for (zarn_ep_conn *c = i->incoming; c; c = c->in_next) {
        merged = first ? c->source->output_ctx : merge_ctx(merged, c->source->output_ctx);
        first = false;
    }
    return merged;
}

// Scratch arrays of a sort, released on scope exit.  They come from the C
// heap, not the instrument's allocator: without them the sort still runs, by
// passes.
template <typename T>
struct scratch {
    zarn_allocator *a;
    T *p = NULL;
    uint32_t n = 0, cap = 0;
    explicit scratch(zarn_allocator *al) : a(al) {}
    ~scratch() { a->free(a, p); }
    bool reserve(uint32_t c)
    {
        if (c <= cap)
            return true;
        uint32_t nc = cap ? cap : 16;
        while (nc < c)
            nc *= 2;
        void *q = a->realloc(a, p, sizeof(T) * (size_t)nc);
        if (!q)
            return false;
        p = static_cast<T *>(q);
        cap = nc;
        return true;
    }
    bool push(const T &v)
    {
        if (!reserve(n + 1))
            return false;
        p[n++] = v;
        return true;
    }
};

// The result of the sort by passes in O(instances + connections).  An
// instance is placed in pass k when each source was placed in an earlier
// pass, or in pass k ahead of it in the list: k = max over the sources of
// their pass, plus one for a source behind it.  The list then holds the
// unplaced instances in their old order, then the placed ones by (pass,
// old position).  1: no scratch memory.
int sort_linear(zarn_instrument *ins, int *result)
{
    zarn_allocator *a = zarn_stdlib_allocator;
    uint32_t n = 0;
    for (zarn_ep_inst *i = ins->instances; i; i = i->inst_next)
        n++;
    // Per old position: the instance, its pass (0: not placed), its count of
    // unplaced sources; the ready queue; the bucket starts.
    scratch<zarn_ep_inst *> at(a), order(a);
    scratch<uint32_t> pass(a), pending(a), queue(a), start(a);
    if (!at.reserve(n) || !order.reserve(n) || !pass.reserve(n) || !pending.reserve(n) ||
        !queue.reserve(n) || !start.reserve(n + 2))
        return 1;
    uint32_t pos = 0;
    for (zarn_ep_inst *i = ins->instances; i; i = i->inst_next, pos++) {
        at.p[pos] = i;
        i->index = (int32_t)pos;
        uint32_t k = 0;
        for (zarn_ep_conn *c = i->incoming; c; c = c->in_next)
            k++;
        pending.p[pos] = k;
        pass.p[pos] = 0;
        if (k == 0)
            queue.p[queue.n++] = pos;
    }
    // Sources are done before their sinks: each instance enters the queue
    // once all its sources have.
    uint32_t placed = 0, max_pass = 0;
    for (uint32_t q = 0; q < queue.n; q++) {
        uint32_t v = queue.p[q];
        zarn_ep_inst *i = at.p[v];
        uint32_t k = 1;
        bool ok = true;
        for (zarn_ep_conn *c = i->incoming; c && ok; c = c->in_next) {
            uint32_t u = (uint32_t)c->source->index;
            if (pass.p[u] == 0)
                ok = false;
            else if (pass.p[u] + (u > v ? 1 : 0) > k)
                k = pass.p[u] + (u > v ? 1 : 0);
        }
        zarn_thread_ctx in, out;
        if (ok && place_ctx(i, merged_sources(i), &in, &out)) {
            i->input_ctx = in;
            i->output_ctx = out;
            pass.p[v] = k;
            placed++;
            if (k > max_pass)
                max_pass = k;
        }
        for (zarn_ep_conn *c = i->outgoing; c; c = c->out_next)
            if (--pending.p[c->sink->index] == 0)
                queue.p[queue.n++] = (uint32_t)c->sink->index;
    }
    // Unplaced first, in their order; then a stable bucket sort by pass.
    uint32_t w = 0;
    for (uint32_t v = 0; v < n; v++)
        if (pass.p[v] == 0)
            order.p[w++] = at.p[v];
    memset(start.p, 0, sizeof(uint32_t) * (max_pass + 2));
    for (uint32_t v = 0; v < n; v++)
        if (pass.p[v])
            start.p[pass.p[v] + 1]++;
    start.p[1] = w;
    for (uint32_t k = 1; k <= max_pass; k++)
        start.p[k + 1] += start.p[k];
    for (uint32_t v = 0; v < n; v++)
        if (pass.p[v])
            order.p[start.p[pass.p[v]]++] = at.p[v];
    zarn_ep_inst *prev = NULL;
    for (uint32_t j = 0; j < n; j++) {
        zarn_ep_inst *i = order.p[j];
        i->inst_prev = prev;
        i->inst_next = NULL;
        if (prev)
            prev->inst_next = i;
        else
            ins->instances = i;
        prev = i;
        i->index = j < w ? -1 : (int32_t)(j - w);
    }
    ins->inst_tail = prev;
    *result = placed == n ? 0 : ZARN_ERR_CONNECTION;
    return 0;
}

struct ctx_saved {
    zarn_ep_inst *inst;
    zarn_thread_ctx in, out;
};

void restore(scratch<ctx_saved> &saved)
{
    while (saved.n) {
        ctx_saved &s = saved.p[--saved.n];
        s.inst->input_ctx = s.in;
        s.inst->output_ctx = s.out;
    }
}

bool save_set(scratch<ctx_saved> &saved, zarn_ep_inst *i, zarn_thread_ctx in, zarn_thread_ctx out)
{
    if (i->input_ctx == in && i->output_ctx == out)
        return true;
    if (!saved.push({i, i->input_ctx, i->output_ctx}))
        return false;
    i->input_ctx = in;
    i->output_ctx = out;
    return true;
}

// The backward case of sort_incremental, contexts saved in `saved`.
bool sort_backward(zarn_instrument *ins, zarn_ep_conn *added, scratch<ctx_saved> &saved)
{
    zarn_allocator *a = zarn_stdlib_allocator;
    scratch<zarn_ep_inst *> moved(a), stack(a);
    // What the sink feeds, marked by a negative index while collected.
    bool ok = stack.push(added->sink);
    if (ok)
        added->sink->index = -1 - added->sink->index;
    while (ok && stack.n) {
        zarn_ep_inst *i = stack.p[--stack.n];
        if (!moved.push(i)) {
            i->index = -1 - i->index;
            ok = false;
            break;
        }
        for (zarn_ep_conn *c = i->outgoing; c && ok; c = c->out_next) {
            if (c->sink->index >= 0) {
                ok = stack.push(c->sink);
                if (ok)
                    c->sink->index = -1 - c->sink->index;
            }
        }
    }
    bool cycle = added->source->index < 0;
    for (uint32_t j = 0; j < moved.n; j++)
        moved.p[j]->index = -1 - moved.p[j]->index;
    for (uint32_t j = 0; j < stack.n; j++)
        stack.p[j]->index = -1 - stack.p[j]->index;
    if (!ok || cycle)
        return false;
    std::sort(moved.p, moved.p + moved.n,
              [](zarn_ep_inst *x, zarn_ep_inst *y) { return x->index < y->index; });
    // In their order each has its sources settled: the others do not move.
    for (uint32_t j = 0; j < moved.n; j++) {
        zarn_ep_inst *i = moved.p[j];
        zarn_thread_ctx in, out;
        if (!place_ctx(i, merged_sources(i), &in, &out) || !save_set(saved, i, in, out))
            return false;
    }
    zarn_ep_inst *before = moved.p[0]->inst_prev;
    for (uint32_t j = 0; j < moved.n; j++) {
        zarn_ep_inst *i = moved.p[j];
        if (i->inst_prev)
            i->inst_prev->inst_next = i->inst_next;
        else
            ins->instances = i->inst_next;
        if (i->inst_next)
            i->inst_next->inst_prev = i->inst_prev;
        else
            ins->inst_tail = i->inst_prev;
        zarn_ep_inst_append(i);
    }
    int32_t next = before ? before->index + 1 : 0;
    for (zarn_ep_inst *i = before ? before->inst_next : ins->instances; i; i = i->inst_next)
        i->index = next++;
    return true;
}

// A new connection into a sorted list.  From an instance to one after it,
// the order stays (every instance is placed in the first pass); only the
// sink and what it feeds can change contexts, redone in list order.  From
// an instance to one before it, the sink and everything it feeds wait for
// the second pass: they move, in their order, to the tail.  false: not
// decided here (a cycle, a refusal, no scratch memory), everything as it
// was.
bool sort_incremental(zarn_instrument *ins, zarn_ep_conn *added)
{
    zarn_allocator *a = zarn_stdlib_allocator;
    scratch<ctx_saved> saved(a);
    scratch<zarn_ep_inst *> heap(a);
    bool ok = true;
    auto set = [&](zarn_ep_inst *i, zarn_thread_ctx in, zarn_thread_ctx out) {
        return save_set(saved, i, in, out);
    };
    // Instances created since the last sort, unconnected until now.
    for (zarn_ep_inst *i = ins->unsettled; i && ok; i = i->inst_next) {
        zarn_thread_ctx in, out;
        place_ctx(i, ZARN_CTX_UNKNOWN, &in, &out);
        ok = set(i, in, out);
    }
    zarn_ep_inst *src = added->source, *sink = added->sink;
    if (ok && src->index > sink->index)
        return ok && sort_backward(ins, added, saved) ? true : (restore(saved), false);
    // A min-heap on the index.
    auto less = [](zarn_ep_inst *x, zarn_ep_inst *y) { return x->index > y->index; };
    ok = ok && heap.push(sink);
    zarn_ep_inst *last = NULL;
    while (ok && heap.n) {
        std::pop_heap(heap.p, heap.p + heap.n, less);
        zarn_ep_inst *i = heap.p[--heap.n];
        if (i == last)
            continue;
        last = i;
        zarn_thread_ctx in, out, before = i->output_ctx;
        if (!place_ctx(i, merged_sources(i), &in, &out) || !set(i, in, out)) {
            ok = false;
            break;
        }
        if (out == before)
            continue;
        for (zarn_ep_conn *c = i->outgoing; c && ok; c = c->out_next) {
            ok = heap.push(c->sink);
            if (ok)
                std::push_heap(heap.p, heap.p + heap.n, less);
        }
    }
    if (!ok)
        restore(saved);
    return ok;
}

} // namespace

int zarn_ep_inst_sort(zarn_instrument *ins, zarn_ep_conn *added)
{
    int rc;
    if (added && ins->sorted && added->source != added->sink &&
        sort_incremental(ins, added))
        rc = 0;
    else if (sort_linear(ins, &rc) != 0)
        rc = sort_by_passes(ins);
    ins->sorted = rc == 0;
    ins->unsettled = NULL;
    return rc;
}
