/* Refers to one function of boardctl, named by CALLS_FN at build time.
 * The reference alone must resolve when the module loads, so the load
 * fails ("Unknown symbol") unless boardctl exports the function. */
#include <linux/module.h>
#include <linux/kernel.h>

void CALLS_FN(void);

static void (*volatile calls_ref)(void) = CALLS_FN;

#define CALLS_STR2(x) #x
#define CALLS_STR(x) CALLS_STR2(x)

static int __init calls_init(void)
{
    printk(KERN_INFO "calls_boardctl: %s resolved\n", CALLS_STR(CALLS_FN));
    return calls_ref ? 0 : -EINVAL;
}

static void __exit calls_exit(void)
{
}

module_init(calls_init);
module_exit(calls_exit);
