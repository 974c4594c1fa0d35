/* A small module that uses most of the stand-in: loaded by the runtime's
 * tests and by boardsim's demonstration. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/semaphore.h>
#include <linux/timer.h>
#include <linux/workqueue.h>
#include <linux/interrupt.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/fs.h>
#include <linux/uaccess.h>
#include <linux/pci.h>
#include <asm/io.h>
#include <plat/srv.h>
#include <plat/plend.h>
#include <plat/platform.h>

static unsigned char demo_mode = 1;
module_param(demo_mode, byte, 0444);
MODULE_PARM_DESC(demo_mode, "demonstration mode");
static char *demo_fail;
module_param(demo_fail, charp, 0444);

static DEFINE_SPINLOCK(demo_lock);
static DEFINE_SEMAPHORE(demo_sem);
static struct timer_list demo_timer;
static struct work_struct demo_work;
static int demo_ticks;
static int demo_works;
static int demo_irqs;
static void *demo_buf;
static plend_handle_t demo_area;
static int demo_major;
static struct proc_dir_entry *demo_dir;
static void __iomem *demo_regs;
static struct pci_dev *demo_pdev;

int demo_counter(void)
{
    unsigned long flags;
    int v;
    spin_lock_irqsave(&demo_lock, flags);
    v = demo_ticks + demo_works + demo_irqs;
    spin_unlock_irqrestore(&demo_lock, flags);
    return v;
}
EXPORT_SYMBOL(demo_counter);

/* Not exported: another module calling it must fail to load. */
int demo_hidden(void)
{
    return 7;
}

static void demo_timer_fn(unsigned long data)
{
    demo_ticks++;
    mod_timer(&demo_timer, jiffies + 100);
}

static void demo_work_fn(struct work_struct *w)
{
    demo_works++;
    rekl_printk(510, 0, "demo work ran %d\n", demo_works);
}

static irqreturn_t demo_isr(int irq, void *dev)
{
    u32 cause = demo_regs ? readl(demo_regs + 0x24) : 0;
    if (!(cause & 0x40))
        return IRQ_NONE;
    writel(0x40, demo_regs + 0x24);
    demo_irqs++;
    schedule_work(&demo_work);
    return IRQ_HANDLED;
}

static int demo_show(struct seq_file *m, void *v)
{
    seq_printf(m, "mode %u ticks %d works %d irqs %d\n", demo_mode, demo_ticks, demo_works, demo_irqs);
    return 0;
}

static int demo_proc_open(struct inode *inode, struct file *file)
{
    return single_open(file, demo_show, PDE_DATA(inode));
}

static const struct file_operations demo_proc_fops = {
    .owner = THIS_MODULE,
    .open = demo_proc_open,
    .read = seq_read,
    .llseek = seq_lseek,
    .release = single_release,
};

/* /proc/obru/hw/demo/mode (0644): the mode, written as a number */
static int demo_mode_show(struct seq_file *m, void *v)
{
    seq_printf(m, "%u\n", demo_mode);
    return 0;
}

static int demo_mode_open(struct inode *inode, struct file *file)
{
    return single_open(file, demo_mode_show, NULL);
}

static ssize_t demo_mode_write(struct file *f, const char __user *buf, size_t n, loff_t *pos)
{
    char text[8];
    u8 v;

    if (n == 0 || n >= sizeof(text))
        return -EINVAL;
    if (copy_from_user(text, buf, n))
        return -EFAULT;
    text[n] = 0;
    if (n && text[n - 1] == '\n')
        text[n - 1] = 0;
    if (kstrtou8(text, 0, &v))
        return -EINVAL;
    demo_mode = v;
    return (ssize_t)n;
}

static const struct file_operations demo_mode_fops = {
    .owner = THIS_MODULE,
    .open = demo_mode_open,
    .read = seq_read,
    .write = demo_mode_write,
    .llseek = seq_lseek,
    .release = single_release,
};

struct demo_rec {
    u32 a;
    u32 b;
};

/* 0xd1: add the two words of the record and write the sum to b */
static int demo_srv(caller_flag_t flag, u32 cmd, void *data)
{
    struct demo_rec r;
    int rc;
    if (flag == CALLED_FROM_USER_SPACE) {
        if (copy_from_user(&r, data, sizeof(r)))
            return -EFAULT;
    } else {
        if (!data)
            return -EINVAL;
        memcpy(&r, data, sizeof(r));
    }
    if (down_interruptible(&demo_sem))
        return -EINTR;
    r.b = r.a + r.b + cmd;
    up(&demo_sem);
    if (flag == CALLED_FROM_USER_SPACE)
        rc = copy_to_user(data, &r, sizeof(r)) ? -EFAULT : 0;
    else {
        memcpy(data, &r, sizeof(r));
        rc = 0;
    }
    plend_log_hist_for_dbgelem(demo_area, 100, "INFO: %s@ %d:sum %u\n", __func__, __LINE__, r.b);
    return rc;
}

/* 301: who is calling: pid, comm, CAP_SYS_ADMIN, 32-bit or not */
struct demo_who {
    u32 pid;
    u32 admin;
    u32 compat;
    char comm[16];
};

static int demo_who_srv(caller_flag_t flag, u32 cmd, void *data)
{
    struct demo_who w;

    if (flag != CALLED_FROM_USER_SPACE)
        return -EINVAL;
    memset(&w, 0, sizeof(w));
    w.pid = (u32)current->pid;
    w.admin = capable(CAP_SYS_ADMIN) ? 1 : 0;
    w.compat = is_compat_task() ? 1 : 0;
    strlcpy(w.comm, current->comm, sizeof(w.comm));
    return copy_to_user(data, &w, sizeof(w)) ? -EFAULT : 0;
}

/* 302: the watchdog test of a card: interrupts off, spin for ever */
static int demo_spin_srv(caller_flag_t flag, u32 cmd, void *data)
{
    printk(KERN_CRIT "demo spinning with interrupts off\n");
    local_irq_disable();
    for (;;)
        cpu_relax();
    return 0;
}

/* 303: asks the platform's information service (395) and passes its
 * 8-byte answer on */
static int demo_ask_srv(caller_flag_t flag, u32 cmd, void *data)
{
    u32 answer[2] = {0, 0};
    int rc = sys_srv_invoke(395, answer);

    if (flag == CALLED_FROM_USER_SPACE && copy_to_user(data, answer, sizeof(answer)))
        return -EFAULT;
    return rc;
}

static const service_tbl_t demo_services[] = {
    {300, 5, demo_srv, "demo_srv"},
    {301, 0, demo_who_srv, "demo_who_srv"},
    {302, 0, demo_spin_srv, "demo_spin_srv"},
    {303, 0, demo_ask_srv, "demo_ask_srv"},
};
#define DEMO_NUM_SERVICES 4

static long demo_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
    u32 v = (u32)demo_counter();
    if (_IOC_NR(cmd) != 1)
        return -EINVAL;
    if (copy_to_user((void __user *)arg, &v, sizeof(v)))
        return -EFAULT;
    return 0;
}

static long demo_compat_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
    return demo_ioctl(f, cmd, (unsigned long)compat_ptr((compat_uptr_t)arg));
}

static const struct file_operations demo_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = demo_ioctl,
    .compat_ioctl = demo_compat_ioctl,
};

static int demo_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
    if (pci_enable_device(pdev))
        return -EIO;
    demo_regs = ioremap_nocache(pci_resource_start(pdev, 0), 0x100);
    if (!demo_regs) {
        pci_disable_device(pdev);
        return -ENOMEM;
    }
    demo_pdev = pdev;
    return 0;
}

static void demo_remove(struct pci_dev *pdev)
{
    iounmap(demo_regs);
    demo_regs = NULL;
    pci_disable_device(pdev);
    demo_pdev = NULL;
}

static const struct pci_device_id demo_ids[] = {
    {PCI_DEVICE(0x1234, 0x5678)},
    {0},
};

static struct pci_driver demo_driver = {
    .name = "demomod",
    .id_table = demo_ids,
    .probe = demo_probe,
    .remove = demo_remove,
};

static const char *const demo_elems[] = {"error", "debug", "info"};

static int __init demo_init(void)
{
    int rc;
    demo_area = plend_dbg_init("demo", "demonstration", 3, demo_elems);
    if (!demo_area) {
        printk(KERN_ERR "plend_dbg_init() failed for demo\n");
        return -1;
    }
    demo_buf = kmalloc(128, GFP_KERNEL);
    if (!demo_buf) {
        rc = -ENOMEM;
        goto out_area;
    }
    rc = pci_register_driver(&demo_driver);
    if (rc)
        goto out_buf;
    if (demo_pdev) {
        rc = request_irq(15, demo_isr, IRQF_SHARED, "demo irq", &demo_driver);
        if (rc)
            goto out_pci;
    }
    INIT_WORK(&demo_work, demo_work_fn);
    setup_timer(&demo_timer, demo_timer_fn, 0);
    mod_timer(&demo_timer, jiffies + 10);
    demo_dir = proc_mkdir("demo", proc_obru_hw);
    if (!demo_dir || !proc_create("state", 0, demo_dir, &demo_proc_fops) ||
        !proc_create("mode", 0644, demo_dir, &demo_mode_fops)) {
        rc = -ENOMEM;
        goto out_proc;
    }
    demo_major = __register_chrdev(0, 0, 256, "demo", &demo_fops);
    if (demo_major < 0) {
        rc = demo_major;
        goto out_proc;
    }
    rc = sys_srv_register_multiple(demo_services, DEMO_NUM_SERVICES);
    if (rc) {
        printk("<1> Could not register sys service calls, error = %d\n", rc);
        goto out_chr;
    }
    inter_module_register("demo_counter", THIS_MODULE, demo_counter);
    printk(KERN_INFO "demo loaded mode %u\n", demo_mode);
    return 0;

out_chr:
    __unregister_chrdev(demo_major, 0, 256, "demo");
out_proc:
    if (demo_dir) {
        remove_proc_subtree("demo", proc_obru_hw);
        demo_dir = NULL;
    }
    del_timer_sync(&demo_timer);
    if (demo_pdev)
        free_irq(15, &demo_driver);
out_pci:
    pci_unregister_driver(&demo_driver);
out_buf:
    kfree(demo_buf);
out_area:
    plend_dbg_close(demo_area);
    return rc;
}

static void __exit demo_exit(void)
{
    inter_module_unregister("demo_counter");
    sys_srv_unregister_multiple(demo_services, DEMO_NUM_SERVICES);
    __unregister_chrdev(demo_major, 0, 256, "demo");
    remove_proc_subtree("demo", proc_obru_hw);
    del_timer_sync(&demo_timer);
    if (demo_pdev)
        free_irq(15, &demo_driver);
    cancel_work_sync(&demo_work);
    pci_unregister_driver(&demo_driver);
    kfree(demo_buf);
    plend_dbg_close(demo_area);
    printk(KERN_INFO "demo unloaded\n");
}

module_init(demo_init);
module_exit(demo_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("stand-in demonstration module");
