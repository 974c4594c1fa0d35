// /proc entries, seq_file and character devices.
#include "internal.h"

#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

struct proc_dir_entry {
    std::string name;
    proc_dir_entry *parent = nullptr;
    std::vector<proc_dir_entry *> children;
    const file_operations *fops = nullptr;
    void *data = nullptr;
    umode_t mode = 0;
    bool dir = false;
    const void *ra = nullptr;
};

extern "C" {
struct proc_dir_entry *proc_obru_hw = nullptr;
}

namespace ksim {

static const unsigned kReadBits = 0444, kWriteBits = 0222;
static const unsigned kTypeDir = 0040000, kTypeFile = 0100000;

static std::recursive_mutex g_proc_mu;
static proc_dir_entry *g_root;

struct Chrdev {
    unsigned major, baseminor, count;
    std::string name;
    const file_operations *fops;
};
static std::mutex g_chr_mu;
static std::vector<Chrdev> g_chr;

static void free_tree(proc_dir_entry *e)
{
    for (auto *c : e->children)
        free_tree(c);
    delete e;
}

void proc_init()
{
    if (g_root)
        return;
    g_root = new proc_dir_entry();
    g_root->dir = true;
    g_root->mode = kTypeDir | 0555;
    proc_dir_entry *obru = new proc_dir_entry();
    obru->name = "obru";
    obru->dir = true;
    obru->mode = kTypeDir | 0555;
    obru->parent = g_root;
    g_root->children.push_back(obru);
    proc_dir_entry *hw = new proc_dir_entry();
    hw->name = "hw";
    hw->dir = true;
    hw->mode = kTypeDir | 0555;
    hw->parent = obru;
    obru->children.push_back(hw);
    proc_obru_hw = hw;
}

static proc_dir_entry *child(proc_dir_entry *d, const std::string &n)
{
    for (auto *c : d->children)
        if (c->name == n)
            return c;
    return nullptr;
}

static proc_dir_entry *lookup(const char *path)
{
    proc_init();
    proc_dir_entry *e = g_root;
    std::string p = path ? path : "";
    size_t i = 0;
    while (e && i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos)
            j = p.size();
        if (j > i)
            e = child(e, p.substr(i, j - i));
        i = j + 1;
    }
    return e;
}

static proc_dir_entry *add_entry(const char *name, proc_dir_entry *parent, bool dir, umode_t mode,
                                 const file_operations *fops, void *data, const void *ra)
{
    if (should_fail(dir ? "proc_mkdir" : "proc_create"))
        return nullptr;
    std::lock_guard<std::recursive_mutex> g(g_proc_mu);
    proc_init();
    if (!name || !*name)
        return nullptr;
    if (!parent)
        parent = g_root;
    // A name may carry leading directories that already exist.
    std::string n = name;
    size_t slash;
    while ((slash = n.find('/')) != std::string::npos) {
        proc_dir_entry *d = child(parent, n.substr(0, slash));
        if (!d || !d->dir)
            return nullptr;
        parent = d;
        n = n.substr(slash + 1);
    }
    if (child(parent, n)) {
        violation("proc entry '%s/%s' already registered", parent->name.c_str(), n.c_str());
        return nullptr;
    }
    proc_dir_entry *e = new proc_dir_entry();
    e->name = n;
    e->parent = parent;
    e->dir = dir;
    // as proc_create: the type bits follow the entry, no permission bits mean 0444
    if ((mode & 0777) == 0)
        mode |= kReadBits;
    e->mode = (umode_t)((mode & 07777) | (dir ? kTypeDir : kTypeFile));
    e->fops = fops;
    e->data = data;
    e->ra = ra;
    parent->children.push_back(e);
    return e;
}

static void unlink_entry(proc_dir_entry *e)
{
    auto &v = e->parent->children;
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] == e) {
            v.erase(v.begin() + (long)i);
            break;
        }
}

static std::string full_name(const proc_dir_entry *e)
{
    std::string s;
    for (; e && e->parent; e = e->parent)
        s = "/" + e->name + s;
    return s;
}

static void sweep_tree(proc_dir_entry *e, const void *base, const char *mod)
{
    for (size_t i = 0; i < e->children.size();) {
        proc_dir_entry *c = e->children[i];
        if (in_object(c->ra, base) || (c->fops && in_object(c->fops, base))) {
            violation("%s: /proc%s not removed at unload", mod, full_name(c).c_str());
            e->children.erase(e->children.begin() + (long)i);
            free_tree(c);
        } else {
            sweep_tree(c, base, mod);
            i++;
        }
    }
}

void sweep_files(const void *base, const char *mod)
{
    {
        std::lock_guard<std::recursive_mutex> g(g_proc_mu);
        if (g_root)
            sweep_tree(g_root, base, mod);
    }
    std::lock_guard<std::mutex> g(g_chr_mu);
    for (size_t i = 0; i < g_chr.size();) {
        if (in_object(g_chr[i].fops, base)) {
            violation("%s: character device %s (major %u) not unregistered at unload", mod, g_chr[i].name.c_str(),
                      g_chr[i].major);
            g_chr.erase(g_chr.begin() + (long)i);
        } else
            i++;
    }
}

void reset_files()
{
    {
        std::lock_guard<std::recursive_mutex> g(g_proc_mu);
        if (g_root)
            free_tree(g_root);
        g_root = nullptr;
        proc_obru_hw = nullptr;
        proc_init();
    }
    std::lock_guard<std::mutex> g(g_chr_mu);
    g_chr.clear();
}

struct SeqState {
    std::string out;
    bool rendered = false;
};

struct SingleOps {
    seq_operations op;
    int (*show)(seq_file *, void *);
};

static void *single_start(seq_file *m, loff_t *pos) { return *pos == 0 ? SEQ_START_TOKEN : nullptr; }
static void *single_next(seq_file *m, void *v, loff_t *pos)
{
    ++*pos;
    return nullptr;
}
static void single_stop(seq_file *m, void *v) {}
static int single_show(seq_file *m, void *v)
{
    const SingleOps *s = (const SingleOps *)m->op;
    return s->show(m, m->private_);
}

static SeqState *state(seq_file *m) { return (SeqState *)m->ksim_out; }

static int seq_render(seq_file *m)
{
    SeqState *st = state(m);
    loff_t pos = 0;
    void *p = m->op->start(m, &pos);
    int err = 0;
    while (p && !IS_ERR(p)) {
        size_t before = st->out.size();
        int r = m->op->show(m, p);
        if (r < 0) {
            err = r;
            break;
        }
        if (r == 1) // SEQ_SKIP
            st->out.resize(before);
        p = m->op->next(m, p, &pos);
    }
    if (p && IS_ERR(p) && !err)
        err = (int)PTR_ERR(p);
    m->op->stop(m, p);
    st->rendered = true;
    m->count = st->out.size();
    return err;
}

} // namespace ksim

using namespace ksim;

extern "C" {

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                        const struct file_operations *fops, void *data)
{
    return add_entry(name, parent, false, mode, fops, data, __builtin_return_address(0));
}
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
    return add_entry(name, parent, true, 0040555, nullptr, nullptr, __builtin_return_address(0));
}
struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data)
{
    return add_entry(name, parent, true, mode, nullptr, data, __builtin_return_address(0));
}
void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
    std::lock_guard<std::recursive_mutex> g(g_proc_mu);
    proc_init();
    if (!parent)
        parent = g_root;
    proc_dir_entry *e = child(parent, name ? name : "");
    if (!e) {
        violation("remove_proc_entry: %s/%s not found", parent->name.c_str(), name ? name : "");
        return;
    }
    if (!e->children.empty())
        violation("remove_proc_entry: removing non-empty directory /proc%s", full_name(e).c_str());
    unlink_entry(e);
    free_tree(e);
}
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent)
{
    std::lock_guard<std::recursive_mutex> g(g_proc_mu);
    proc_init();
    if (!parent)
        parent = g_root;
    proc_dir_entry *e = child(parent, name ? name : "");
    if (!e)
        return -ENOENT;
    unlink_entry(e);
    free_tree(e);
    return 0;
}
void proc_remove(struct proc_dir_entry *de)
{
    if (!de)
        return;
    std::lock_guard<std::recursive_mutex> g(g_proc_mu);
    unlink_entry(de);
    free_tree(de);
}
void *PDE_DATA(const struct inode *inode) { return inode && inode->pde ? inode->pde->data : nullptr; }

loff_t no_llseek(struct file *f, loff_t off, int whence) { return -ESPIPE; }
loff_t default_llseek(struct file *f, loff_t off, int whence)
{
    if (whence == 0)
        f->f_pos = off;
    else if (whence == 1)
        f->f_pos += off;
    else
        return -EINVAL;
    return f->f_pos;
}
int nonseekable_open(struct inode *inode, struct file *f) { return 0; }
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if ((size_t)pos >= available || !count)
        return 0;
    size_t n = available - (size_t)pos;
    if (n > count)
        n = count;
    unsigned long left = copy_to_user(to, (const char *)from + pos, n);
    if (left == n)
        return -EFAULT;
    n -= left;
    *ppos = pos + (loff_t)n;
    return (ssize_t)n;
}

int seq_open(struct file *f, const struct seq_operations *op)
{
    seq_file *m = new seq_file();
    m->op = op;
    m->ksim_out = new SeqState();
    f->private_data = m;
    return 0;
}
ssize_t seq_read(struct file *f, char __user *buf, size_t size, loff_t *ppos)
{
    seq_file *m = (seq_file *)f->private_data;
    if (!m)
        return -EINVAL;
    SeqState *st = state(m);
    if (!st->rendered) {
        int err = seq_render(m);
        if (err)
            return err;
    }
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if ((size_t)pos >= st->out.size() || !size)
        return 0;
    size_t n = st->out.size() - (size_t)pos;
    if (n > size)
        n = size;
    unsigned long left = copy_to_user(buf, st->out.data() + pos, n);
    if (left == n)
        return -EFAULT;
    n -= left;
    *ppos = pos + (loff_t)n;
    return (ssize_t)n;
}
loff_t seq_lseek(struct file *f, loff_t off, int whence)
{
    if (whence != 0 || off < 0)
        return -EINVAL;
    f->f_pos = off;
    return off;
}
int seq_release(struct inode *inode, struct file *f)
{
    seq_file *m = (seq_file *)f->private_data;
    if (m) {
        delete state(m);
        delete m;
    }
    f->private_data = nullptr;
    return 0;
}
int single_open(struct file *f, int (*show)(struct seq_file *, void *), void *data)
{
    SingleOps *s = new SingleOps();
    s->op.start = single_start;
    s->op.next = single_next;
    s->op.stop = single_stop;
    s->op.show = single_show;
    s->show = show;
    seq_open(f, &s->op);
    ((seq_file *)f->private_data)->private_ = data;
    return 0;
}
int single_open_size(struct file *f, int (*show)(struct seq_file *, void *), void *data, size_t size)
{
    return single_open(f, show, data);
}
int single_release(struct inode *inode, struct file *f)
{
    seq_file *m = (seq_file *)f->private_data;
    const SingleOps *s = m ? (const SingleOps *)m->op : nullptr;
    seq_release(inode, f);
    delete s;
    return 0;
}
int seq_vprintf(struct seq_file *m, const char *fmt, va_list ap)
{
    SeqState *st = state(m);
    st->out += vformat(fmt, ap);
    m->count = st->out.size();
    return 0;
}
int seq_printf(struct seq_file *m, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = seq_vprintf(m, fmt, ap);
    va_end(ap);
    return r;
}
int seq_puts(struct seq_file *m, const char *s)
{
    state(m)->out += s;
    m->count = state(m)->out.size();
    return 0;
}
int seq_putc(struct seq_file *m, char c)
{
    state(m)->out += c;
    m->count = state(m)->out.size();
    return 0;
}
int seq_write(struct seq_file *m, const void *data, size_t len)
{
    state(m)->out.append((const char *)data, len);
    m->count = state(m)->out.size();
    return 0;
}

// ---- character devices ---------------------------------------------------------------------

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const struct file_operations *fops)
{
    int rc;
    if (should_fail("register_chrdev", &rc, -EBUSY))
        return rc;
    std::lock_guard<std::mutex> g(g_chr_mu);
    if (major == 0) {
        for (unsigned m = 254; m > 0; m--) {
            bool used = false;
            for (auto &c : g_chr)
                used |= c.major == m;
            if (!used) {
                major = m;
                break;
            }
        }
        if (!major)
            return -EBUSY;
        g_chr.push_back(Chrdev{major, baseminor, count, name ? name : "", fops});
        return (int)major;
    }
    for (auto &c : g_chr)
        if (c.major == major && baseminor < c.baseminor + c.count && c.baseminor < baseminor + count)
            return -EBUSY;
    g_chr.push_back(Chrdev{major, baseminor, count, name ? name : "", fops});
    return 0;
}
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name)
{
    std::lock_guard<std::mutex> g(g_chr_mu);
    for (size_t i = 0; i < g_chr.size(); i++)
        if (g_chr[i].major == major && g_chr[i].baseminor == baseminor && g_chr[i].count == count) {
            g_chr.erase(g_chr.begin() + (long)i);
            return;
        }
    violation("unregister of character device %s major %u that is not registered", name ? name : "?", major);
}

// ---- test side ------------------------------------------------------------------------------

struct ksim_open_file {
    file f;
    inode ino;
    struct module *owner; // referenced from open to release
};

static long open_node(proc_dir_entry *e, ksim_open_file **out)
{
    ksim_open_file *of = new ksim_open_file();
    of->ino.pde = e;
    of->ino.i_private = e->data;
    of->f.f_op = e->fops;
    of->f.f_inode = &of->ino;
    if (e->fops && e->fops->open) {
        int rc = e->fops->open(&of->ino, &of->f);
        if (rc) {
            delete of;
            return rc;
        }
    }
    *out = of;
    return 0;
}
static void close_node(ksim_open_file *of)
{
    if (of->f.f_op && of->f.f_op->release)
        of->f.f_op->release(&of->ino, &of->f);
    module_put(of->owner);
    delete of;
}

long sim_proc_read(const char *path, char *out, size_t cap, size_t chunk)
{
    proc_dir_entry *e;
    {
        std::lock_guard<std::recursive_mutex> g(g_proc_mu);
        e = lookup(path);
    }
    if (!e)
        return -ENOENT;
    if (e->dir)
        return -EISDIR;
    if (!(e->mode & kReadBits))
        return -EACCES;
    if (!e->fops || !e->fops->read)
        return -EINVAL;
    if (!chunk)
        chunk = 4096;
    ksim_open_file *of;
    long rc = open_node(e, &of);
    if (rc)
        return rc;
    char *ubuf = (char *)user_alloc_raw(chunk);
    std::string text;
    loff_t pos = 0;
    long err = 0;
    for (int guard = 0; ubuf && guard < 1000000; guard++) {
        ssize_t n = e->fops->read(&of->f, ubuf, chunk, &pos);
        if (n < 0) {
            err = n;
            break;
        }
        if (n == 0)
            break;
        if ((size_t)n > chunk || text.size() + (size_t)n > (16u << 20)) {
            err = n > (ssize_t)chunk ? -EINVAL : -EFBIG; // a read that never ends
            break;
        }
        text.append(ubuf, (size_t)n);
    }
    if (ubuf)
        sim_user_free(ubuf);
    close_node(of);
    if (err)
        return err;
    if (out && cap) {
        size_t c = text.size() < cap - 1 ? text.size() : cap - 1;
        memcpy(out, text.data(), c);
        out[c] = 0;
    }
    return (long)text.size();
}
long sim_proc_write(const char *path, const void *data, size_t len)
{
    proc_dir_entry *e;
    {
        std::lock_guard<std::recursive_mutex> g(g_proc_mu);
        e = lookup(path);
    }
    if (!e)
        return -ENOENT;
    if (e->dir)
        return -EISDIR;
    // as in the kernel, a task with CAP_DAC_OVERRIDE (root) writes a file
    // whose mode has no write bits, when the file can be written at all
    bool has_write = e->fops && e->fops->write;
    if (!(e->mode & kWriteBits) && !(has_write && (sim_task_caps() & (1ull << CAP_DAC_OVERRIDE))))
        return -EACCES;
    if (!has_write)
        return -EINVAL;
    ksim_open_file *of;
    long rc = open_node(e, &of);
    if (rc)
        return rc;
    char *ubuf = (char *)user_alloc_raw(len ? len : 1);
    if (ubuf)
        memcpy(ubuf, data, len);
    loff_t pos = 0;
    long n = ubuf ? (long)e->fops->write(&of->f, ubuf, len, &pos) : -ENOMEM;
    if (ubuf)
        sim_user_free(ubuf);
    close_node(of);
    return n;
}
int sim_proc_mode(const char *path)
{
    std::lock_guard<std::recursive_mutex> g(g_proc_mu);
    proc_dir_entry *e = lookup(path);
    return e ? (int)e->mode : -ENOENT;
}
long sim_proc_list(const char *dir, char *out, size_t cap)
{
    std::string s;
    {
        std::lock_guard<std::recursive_mutex> g(g_proc_mu);
        proc_dir_entry *e = lookup(dir);
        if (!e)
            return -ENOENT;
        if (!e->dir)
            return -ENOTDIR;
        for (auto *c : e->children)
            s += format("%04o %s%s\n", c->mode & 07777, c->name.c_str(), c->dir ? "/" : "");
    }
    if (out && cap) {
        size_t c = s.size() < cap - 1 ? s.size() : cap - 1;
        memcpy(out, s.data(), c);
        out[c] = 0;
    }
    return (long)s.size();
}
int sim_proc_exists(const char *path)
{
    std::lock_guard<std::recursive_mutex> g(g_proc_mu);
    return lookup(path) != nullptr;
}
static size_t count_tree(const proc_dir_entry *e)
{
    size_t n = 0;
    for (auto *c : e->children)
        n += 1 + count_tree(c);
    return n;
}
size_t sim_proc_count(void)
{
    std::lock_guard<std::recursive_mutex> g(g_proc_mu);
    proc_init();
    return count_tree(g_root);
}

int sim_chrdev_open(unsigned int major, unsigned int minor, struct file **out)
{
    const file_operations *fops = nullptr;
    {
        // The open file keeps the owner of the operations loaded until its
        // release; taken while the device is still registered.
        std::lock_guard<std::mutex> g(g_chr_mu);
        for (auto &c : g_chr)
            if (c.major == major && minor >= c.baseminor && minor < c.baseminor + c.count)
                fops = c.fops;
        if (fops && !try_module_get(fops->owner))
            return -ENXIO;
    }
    if (!fops)
        return -ENXIO;
    ksim_open_file *of = new ksim_open_file();
    of->ino.i_rdev = MKDEV(major, minor);
    of->f.f_op = fops;
    of->f.f_inode = &of->ino;
    of->owner = fops->owner;
    if (fops->open) {
        int rc = fops->open(&of->ino, &of->f);
        if (rc) {
            delete of;
            module_put(fops->owner);
            return rc;
        }
    }
    *out = &of->f;
    return 0;
}
long sim_chrdev_ioctl(struct file *f, unsigned int cmd, unsigned long arg, int compat)
{
    check_sleep("ioctl");
    if (compat) {
        if (!f->f_op->compat_ioctl)
            return -ENOTTY;
        return f->f_op->compat_ioctl(f, cmd, arg);
    }
    if (!f->f_op->unlocked_ioctl)
        return -ENOTTY;
    return f->f_op->unlocked_ioctl(f, cmd, arg);
}
int sim_chrdev_close(struct file *f)
{
    ksim_open_file *of = (ksim_open_file *)((char *)f - offsetof(ksim_open_file, f));
    close_node(of);
    return 0;
}
long sim_ioctl(unsigned int major, unsigned int minor, unsigned int cmd, unsigned long arg, int compat)
{
    struct file *f;
    int rc = sim_chrdev_open(major, minor, &f);
    if (rc)
        return rc;
    long r = sim_chrdev_ioctl(f, cmd, arg, compat);
    sim_chrdev_close(f);
    return r;
}
int sim_chrdev_registered(const char *name)
{
    std::lock_guard<std::mutex> g(g_chr_mu);
    for (auto &c : g_chr)
        if (c.name == name)
            return (int)c.major;
    return -1;
}

} // extern "C"

// The platform's /proc directories exist before any module loads.
__attribute__((constructor)) static void ksim_proc_boot() { ksim::proc_init(); }
