/* Uses demomod's export; loads only after it. */
#include <linux/module.h>
#include <linux/kernel.h>

int demo_counter(void);

static int __init user_init(void)
{
    printk(KERN_INFO "usermod sees %d\n", demo_counter());
    return 0;
}

static void __exit user_exit(void)
{
}

module_init(user_init);
module_exit(user_exit);
MODULE_LICENSE("GPL");
