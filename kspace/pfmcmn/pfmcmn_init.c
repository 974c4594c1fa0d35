/* mgrport load and unload, and the pfmcmn device's two ioctl entries. */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/compat.h>
#include "pfmcmn_priv.h"

int pfmcmn_major;

static long pfmcmn_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long params)
{
    return pfmcmn_dispatch(cmd, (void __user *)params);
}

/* A 32-bit process's clock request carries the size of its own word. */
static long pfmcmn_compat_ioctl(struct file *file, unsigned int cmd, unsigned long pParams)
{
    if (cmd == PFMCMNIOC_GET_CPU_KHZ_32)
        cmd = PFMCMNIOC_GET_CPU_KHZ;
    return pfmcmn_dispatch(cmd, compat_ptr((compat_uptr_t)pParams));
}

static const struct file_operations pfmcmn_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = pfmcmn_unlocked_ioctl,
    .compat_ioctl = pfmcmn_compat_ioctl,
};

static int __init pfmcmn_init(void)
{
    int rc = __register_chrdev(pfmcmn_major, 0, 256, PFMCMN_DEV_NAME, &pfmcmn_fops);

    if (rc < 0) {
        PFMCMN_ERR(641, "PfmCmn register chrdev failed\n");
        return rc;
    }
    pfmcmn_major = rc;
    return 0;
}

static void __exit pfmcmn_exit(void)
{
    __unregister_chrdev(pfmcmn_major, 0, 256, PFMCMN_DEV_NAME);
    pfmcmn_major = 0;
}

/* mgrport declares no licence string. */
module_init(pfmcmn_init);
module_exit(pfmcmn_exit);
