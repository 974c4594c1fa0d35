/* Calls a function demomod does not export: its load must fail. */
#include <linux/module.h>
#include <linux/kernel.h>

int demo_hidden(void);

static int __init bad_init(void)
{
    return demo_hidden();
}

static void __exit bad_exit(void)
{
}

module_init(bad_init);
module_exit(bad_exit);
MODULE_LICENSE("GPL");
