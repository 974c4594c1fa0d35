/* Leaves everything registered at unload and shows a symbol it does not
 * export: the runtime must notice. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/timer.h>
#include <linux/interrupt.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <plat/srv.h>
#include <plat/plend.h>
#include <plat/platform.h>

static struct timer_list leak_timer;
static void *leak_buf;
static plend_handle_t leak_area;

static void leak_fn(unsigned long d)
{
}

static irqreturn_t leak_isr(int irq, void *dev)
{
    return IRQ_NONE;
}

__attribute__((visibility("default"))) int leak_visible(void)
{
    return 0;
}

static int leak_srv(caller_flag_t f, u32 cmd, void *data)
{
    return 0;
}

static const service_tbl_t leak_rows[] = {{301, 0, leak_srv, "leak_srv"}};
static const struct file_operations leak_fops = {.owner = THIS_MODULE};
static const char *const leak_elems[] = {"Error"};

static int __init leak_init(void)
{
    setup_timer(&leak_timer, leak_fn, 0);
    mod_timer(&leak_timer, jiffies + 1000);
    leak_buf = kmalloc(16, GFP_KERNEL);
    proc_create("leak", 0, proc_obru_hw, &leak_fops);
    sys_srv_register_multiple(leak_rows, 1);
    request_irq(16, leak_isr, IRQF_SHARED, "leak", &leak_timer);
    leak_area = plend_dbg_init("leak", "", 1, leak_elems);
    inter_module_register("leak_name", THIS_MODULE, leak_fn);
    return 0;
}

static void __exit leak_exit(void)
{
}

module_init(leak_init);
module_exit(leak_exit);
MODULE_LICENSE("GPL");
