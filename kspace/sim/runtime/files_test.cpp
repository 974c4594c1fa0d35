// /proc with seq_file, and character devices with native and compat ioctl.
#include "runtime_test_util.h"

#include <string>

namespace {

class Files : public ksim_test::Runtime {};

// Three records, one per line, with the data of the entry in front.
void *rec_start(seq_file *m, loff_t *pos) { return *pos < 3 ? (void *)(uintptr_t)(*pos + 1) : nullptr; }
void *rec_next(seq_file *m, void *v, loff_t *pos)
{
    ++*pos;
    return rec_start(m, pos);
}
int g_stops;
void rec_stop(seq_file *m, void *v) { g_stops++; }
int rec_show(seq_file *m, void *v)
{
    seq_printf(m, "%s record %lu\n", (const char *)m->private_, (unsigned long)(uintptr_t)v);
    return 0;
}
const seq_operations rec_ops = {rec_start, rec_stop, rec_next, rec_show};
int rec_open(inode *ino, file *f)
{
    int rc = seq_open(f, &rec_ops);
    if (!rc)
        ((seq_file *)f->private_data)->private_ = PDE_DATA(ino);
    return rc;
}
const file_operations rec_fops = {nullptr, seq_lseek, seq_read, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  rec_open, nullptr, seq_release};

int one_show(seq_file *m, void *v)
{
    seq_puts(m, "single ");
    seq_putc(m, 'x');
    seq_printf(m, " %d\n", *(int *)m->private_);
    return 0;
}
int one_open(inode *ino, file *f) { return single_open(f, one_show, PDE_DATA(ino)); }
const file_operations one_fops = {nullptr, seq_lseek, seq_read, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  one_open, nullptr, single_release};

char g_written[64];
ssize_t cmd_write(file *f, const char __user *buf, size_t n, loff_t *pos)
{
    if (n >= sizeof g_written)
        return -EINVAL;
    if (copy_from_user(g_written, buf, n))
        return -EFAULT;
    g_written[n] = 0;
    return (ssize_t)n;
}
const file_operations cmd_fops = {nullptr, nullptr, nullptr, cmd_write};

// A read that never reaches the end of its file.
ssize_t endless_read(file *f, char __user *buf, size_t n, loff_t *pos)
{
    static const char x[64] = {'x'};
    size_t c = n < sizeof x ? n : sizeof x;
    return copy_to_user(buf, x, c) ? -EFAULT : (ssize_t)c;
}
const file_operations endless_fops = {nullptr, nullptr, endless_read};

TEST_F(Files, ProcTreeUnderTheHardwareDirectory)
{
    ASSERT_NE(proc_obru_hw, nullptr);
    EXPECT_TRUE(sim_proc_exists("obru/hw"));
    proc_dir_entry *d = proc_mkdir("eobc_supsw", proc_obru_hw);
    ASSERT_NE(d, nullptr);
    static char tag[] = "mac";
    static int val = 42;
    ASSERT_NE(proc_create_data("mac_tbl", 0, d, &rec_fops, tag), nullptr);
    ASSERT_NE(proc_create_data("one", 0, d, &one_fops, &val), nullptr);
    ASSERT_NE(proc_create("cmd", 0200, d, &cmd_fops), nullptr);
    EXPECT_EQ(proc_create("cmd", 0200, d, &cmd_fops), nullptr); // duplicate
    EXPECT_EQ(sim_violation_count(), 1u);

    char out[256];
    const char *want = "mac record 1\nmac record 2\nmac record 3\n";
    for (size_t chunk : {0ul, 1ul, 5ul, 4096ul}) {
        g_stops = 0;
        EXPECT_EQ(sim_proc_read("obru/hw/eobc_supsw/mac_tbl", out, sizeof out, chunk), (long)strlen(want));
        EXPECT_STREQ(out, want) << chunk;
        EXPECT_EQ(g_stops, 1);
    }
    EXPECT_EQ(sim_proc_read("obru/hw/eobc_supsw/one", out, sizeof out, 3), 12);
    EXPECT_STREQ(out, "single x 42\n");
    EXPECT_EQ(sim_proc_write("obru/hw/eobc_supsw/cmd", "dump 1", 6), 6);
    EXPECT_STREQ(g_written, "dump 1");
    EXPECT_EQ(sim_proc_read("obru/hw/eobc_supsw/nope", out, sizeof out, 0), -ENOENT);
    EXPECT_EQ(sim_proc_read("obru/hw/eobc_supsw", out, sizeof out, 0), -EISDIR);

    // the mode: no permission bits is 0444; reading and writing need theirs
    EXPECT_EQ(sim_proc_mode("obru/hw/eobc_supsw/mac_tbl"), 0100444);
    EXPECT_EQ(sim_proc_mode("obru/hw/eobc_supsw/cmd"), 0100200);
    EXPECT_EQ(sim_proc_mode("obru/hw/eobc_supsw"), 040555);
    EXPECT_EQ(sim_proc_mode("obru/hw/eobc_supsw/nope"), -ENOENT);
    EXPECT_EQ(sim_proc_read("obru/hw/eobc_supsw/cmd", out, sizeof out, 0), -EACCES);
    EXPECT_EQ(sim_proc_write("obru/hw/eobc_supsw/one", "1", 1), -EACCES);
    // root writes a file whose mode has no write bits, when it has a write
    // operation; a task without CAP_DAC_OVERRIDE does not
    ASSERT_NE(proc_create("rootcmd", 0, d, &cmd_fops), nullptr);
    EXPECT_EQ(sim_proc_mode("obru/hw/eobc_supsw/rootcmd"), 0100444);
    EXPECT_EQ(sim_proc_write("obru/hw/eobc_supsw/rootcmd", "go", 2), 2);
    EXPECT_STREQ(g_written, "go");
    sim_task_set_caps(~(1ull << CAP_DAC_OVERRIDE));
    EXPECT_EQ(sim_proc_write("obru/hw/eobc_supsw/rootcmd", "no", 2), -EACCES);
    sim_task_set_capable(1);
    remove_proc_entry("rootcmd", d);
    EXPECT_EQ(sim_proc_list("obru/hw/eobc_supsw", out, sizeof out), 31);
    EXPECT_STREQ(out, "0444 mac_tbl\n0444 one\n0200 cmd\n");
    EXPECT_EQ(sim_proc_list("obru/hw/eobc_supsw/one", out, sizeof out), -ENOTDIR);

    ASSERT_NE(proc_create("endless", 0, d, &endless_fops), nullptr);
    EXPECT_EQ(sim_proc_read("obru/hw/eobc_supsw/endless", out, sizeof out, 0), -EFBIG);
    remove_proc_entry("endless", d);

    size_t before = sim_proc_count();
    remove_proc_entry("eobc_supsw", proc_obru_hw); // not empty
    EXPECT_EQ(sim_violation_count(), 2u);
    EXPECT_EQ(sim_proc_count(), before - 4);
    EXPECT_EQ(sim_kmem_live(), 0u);
}

long dev_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
    if (_IOC_TYPE(cmd) != 'C')
        return -EINVAL;
    u32 v = 0x1000 + _IOC_NR(cmd);
    return copy_to_user((void __user *)arg, &v, 4) ? -EFAULT : 0;
}
long dev_compat(file *f, unsigned int cmd, unsigned long arg) { return 32; }
const file_operations dev_fops = {nullptr, nullptr, nullptr, nullptr, nullptr, dev_ioctl, dev_compat};
const file_operations nocompat_fops = {nullptr, nullptr, nullptr, nullptr, nullptr, dev_ioctl, nullptr};

TEST_F(Files, CharacterDevices)
{
    int major = __register_chrdev(0, 0, 256, "pfmcmn", &dev_fops);
    ASSERT_GT(major, 0);
    EXPECT_EQ(sim_chrdev_registered("pfmcmn"), major);
    EXPECT_EQ(__register_chrdev((unsigned)major, 0, 256, "again", &dev_fops), -EBUSY);
    EXPECT_EQ(__register_chrdev(200, 0, 1, "fixed", &nocompat_fops), 0);

    u32 *arg = (u32 *)sim_user_alloc(4);
    EXPECT_EQ(sim_ioctl((unsigned)major, 3, _IOR('C', 0xc9, u32), (unsigned long)arg, 0), 0);
    EXPECT_EQ(*arg, 0x10c9u);
    EXPECT_EQ(sim_ioctl((unsigned)major, 3, _IOR('C', 0xc9, u32), (unsigned long)arg, 1), 32);
    EXPECT_EQ(sim_ioctl((unsigned)major, 3, _IOR('C', 0xc9, u32), 0x10, 0), -EFAULT);
    EXPECT_EQ(sim_ioctl(200, 0, 1, (unsigned long)arg, 1), -ENOTTY);
    EXPECT_EQ(sim_ioctl(200, 1, 1, (unsigned long)arg, 0), -ENXIO);
    EXPECT_EQ(_IOC_SIZE(0x800843C9u), 8u);
    EXPECT_EQ(_IOC_DIR(0x800843C9u), _IOC_READ);
    EXPECT_EQ(_IOR('C', 0xc9, u32), 0x800443C9u);

    __unregister_chrdev((unsigned)major, 0, 256, "pfmcmn");
    EXPECT_EQ(sim_chrdev_registered("pfmcmn"), -1);
    __unregister_chrdev((unsigned)major, 0, 256, "pfmcmn");
    EXPECT_EQ(sim_violation_count(), 1u);
    sim_fail("register_chrdev", 0, 1);
    sim_fail_rc("register_chrdev", -ENOMEM);
    EXPECT_EQ(__register_chrdev(0, 0, 256, "pfmcmn", &dev_fops), -ENOMEM);
    __unregister_chrdev(200, 0, 1, "fixed");
}

} // namespace
