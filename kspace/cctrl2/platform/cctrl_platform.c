/* Board bring-up of the supervisor card: the I/O FPGA on PCI, the window
 * mappings, the soft-error engine, interrupt routing, the serial
 * interrupt of the power-management FPGA and the per-core MSR read. */
#include <linux/module.h>
#include <linux/pci.h>
#include <linux/interrupt.h>
#include <linux/workqueue.h>
#include <linux/delay.h>
#include <linux/cpumask.h>
#include <asm/msr.h>
#include <plat/platform.h>
#include "cctrl_priv.h"

#define CCTRL_IOFPGA_VENDOR 0x10ee
#define CCTRL_IOFPGA_DEVICE 0x0007
#define CCTRL_IOFPGA_MIN_SIZE 0x400000u
#define CCTRL_PMFPGA_BASE 0xfed50000u
#define CCTRL_SERIRQ 15
#define CCTRL_SERIRQ_GSI 14
#define CCTRL_SEM_DISABLE 14
#define CCTRL_SEM_POLLS 20

#define CPI_INV_ADDR (1u << 6)
#define CPI_TR_TOUT (1u << 7)
#define CPI_NVRAM_BATT (1u << 20)
#define CPI_SOURCES (CPI_INV_ADDR | CPI_TR_TOUT | CPI_NVRAM_BATT)

resource_size_t cctrl_iofpga_phys_addr;
unsigned int cctrl_pmfpga_phys_addr;
int iofpga_dev_found;

static struct pci_dev *cctrl_iofpga_pdev;
static resource_size_t cctrl_iofpga_size;
static int cctrl_pci_registered;
static int cctrl_platform_up;
static unsigned int cctrl_names_published; /* bit i: cctrl_im_names[i] */
static int cctrl_irq_requested;

/* Deferred work of the serial interrupt. Bits of interrupts that arrive
 * while the work is pending accumulate, so no report is lost. */
typedef struct {
    struct work_struct work;
    spinlock_t lock;
    unsigned int bits;
} serirq_t;

static serirq_t cctrl_serirq;
/* One limit per kind of report: a burst of one cause must not silence the
 * others, above all the battery warning, which comes once per load. */
static struct cctrl_log_ring cctrl_lpc_addr_ring, cctrl_lpc_tout_ring, cctrl_batt_ring;
/* Set once the handler has masked the battery interrupt: the cause
 * register may go on showing bit 20 (the hardware reports the raw cause,
 * and the handler does not acknowledge it), which is then no new cause. */
static int cctrl_batt_masked;

static const struct pci_device_id cctrl_pci_tbl[] = {
    {PCI_DEVICE(CCTRL_IOFPGA_VENDOR, CCTRL_IOFPGA_DEVICE)},
    {0},
};

static int cctrl_ss_pci_probe_func(struct pci_dev *pdev, const struct pci_device_id *id)
{
    resource_size_t start, end, size;
    int rc;

    CCTRL_INFO(CCTRL_DBG_CMN, "PROBE: Bus 0x%x Vendor 0x%x device 0x%x", pdev->bus->number,
               pdev->vendor, pdev->device);
    if (pdev->vendor != CCTRL_IOFPGA_VENDOR || pdev->device != CCTRL_IOFPGA_DEVICE)
        return -ENODEV;
    if (iofpga_dev_found) {
        /* the card has one; a second would re-base the windows under us */
        CCTRL_ERR(CCTRL_DBG_CMN, "IOFPGA already set up, ignoring device on bus 0x%x",
                  pdev->bus->number);
        return -EBUSY;
    }
    CCTRL_INFO(CCTRL_DBG_CMN, "Check Bus 0x%x Vendor 0x%x device 0x%x", pdev->bus->number,
               pdev->vendor, pdev->device);
    CCTRL_INFO(CCTRL_DBG_CMN, "Enabling the IOFPGA PCI device");
    rc = pci_enable_device(pdev);
    if (rc) {
        CCTRL_INFO(CCTRL_DBG_CMN, "pci_enable_device() FAILED (%d)", rc);
        return -EIO;
    }
    /* the full physical address: the region may lie above 4 GB */
    start = pci_resource_start(pdev, 0);
    end = pci_resource_end(pdev, 0);
    size = (start == 0 && end == 0) ? 0 : end - start + 1;
    CCTRL_INFO(CCTRL_DBG_CMN, "IOFPGA PCI BAR 0x%x ADDR 0x%llx SIZE 0x%llx", 0, (unsigned long long)start,
               (unsigned long long)size);
    if (size < CCTRL_IOFPGA_MIN_SIZE) {
        CCTRL_INFO(CCTRL_DBG_CMN, "Ignoring Palsk XILINX(%x:%x) device on bus 0x%x size 0x%llx.",
                   pdev->vendor, pdev->device, pdev->bus->number, (unsigned long long)size);
        pci_disable_device(pdev);
        return -EEXIST;
    }
    CCTRL_INFO(CCTRL_DBG_CMN, "Got our IOFPGA XILINX(%x:%x) device on bus 0x%x size 0x%llx.",
               pdev->vendor, pdev->device, pdev->bus->number, (unsigned long long)size);
    if (!request_mem_region(start, size, "cctrl")) {
        CCTRL_ERR(CCTRL_DBG_CMN, "request_mem_region failed addr 0x%llx size 0x%llx)", (unsigned long long)start,
                  (unsigned long long)size);
        pci_disable_device(pdev);
        return -ENOMEM;
    }
    cctrl_iofpga_phys_addr = start;
    cctrl_iofpga_size = size;
    cctrl_iofpga_pdev = pdev;
    cctrl_iofpga_set_base(start);
    iofpga_dev_found = 1;
    CCTRL_INFO(CCTRL_DBG_CMN, "IOFPGA device setup done: Vendor 0x%x dev 0x%x bus 0x%x",
               pdev->vendor, pdev->device, pdev->bus->number);
    return 0;
}

static void cctrl_ss_pci_remove_func(struct pci_dev *pdev)
{
    CCTRL_INFO(CCTRL_DBG_CMN, "REMOVE: Bus %d Vendor 0x%x device 0x%x", pdev->bus->number,
               pdev->vendor, pdev->device);
    if (pdev != cctrl_iofpga_pdev)
        return;
    pci_disable_msi(pdev);
    release_mem_region(cctrl_iofpga_phys_addr, cctrl_iofpga_size);
    CCTRL_INFO(CCTRL_DBG_CMN, "REMOVE: released addr 0x%llx len 0x%llx",
               (unsigned long long)cctrl_iofpga_phys_addr, (unsigned long long)cctrl_iofpga_size);
    pci_disable_device(pdev);
    cctrl_iofpga_pdev = NULL;
    iofpga_dev_found = 0;
}

static struct pci_driver cctrl_pci_driver = {
    .name = "cctrl",
    .id_table = cctrl_pci_tbl,
    .probe = cctrl_ss_pci_probe_func,
    .remove = cctrl_ss_pci_remove_func,
};

/* The soft-error engine must be idle before anything else uses the FPGA. */
static void cctrl_sem_disable(void)
{
    const cctrl_rec_t *ctl =
        &cctrl_main_global_table[CCTRL_SS_IO_CAR_REG_WINID].lkup_tbl[CCTRL_SIG_IDX(CCTRL_SS_IO_CAR_SEM_CTRL1_REG)];
    unsigned int st = 0;
    int i;

    cctrl_write_reg2(ctl->addr, CCTRL_SEM_DISABLE, CCTRL_SS_IO_CAR_REG_WINID);
    for (i = 0; i < CCTRL_SEM_POLLS; i++) {
        msleep(1);
        if (sys_card_ctrl_get_reg_field(CCTRL_SS_IO_CAR_SEM_STATE, &st)) {
            CCTRL_ERR(CCTRL_DBG_INIT, "Reading SEM status register failed");
            return;
        }
        if (st == 0)
            return;
    }
    CCTRL_ERR(CCTRL_DBG_INIT, "Sem IP disable failed SEM Stat Reg: 0x%02x", st);
}

static const char *const cctrl_im_names[] = {
    "sys_card_ctrl_set", "sys_card_ctrl_clear", "sys_card_ctrl_get_reg", "sys_card_ctrl_is_set",
    "sys_card_ctrl_get_sup_type", "sys_cctrl_tw_read", "sys_cctrl_tw_write",
};

/* A name that cannot be published is logged and left out: the load goes
 * on (only the debug areas fail it), and unload withdraws only the names
 * this load published, never one that another module holds. */
static void cctrl_publish_names(void)
{
    const void *fns[ARRAY_SIZE(cctrl_im_names)] = {
        (const void *)sys_card_ctrl_set, (const void *)sys_card_ctrl_clear,
        (const void *)sys_card_ctrl_get_reg, (const void *)sys_card_ctrl_is_set,
        (const void *)sys_card_ctrl_get_sup_type, (const void *)sys_cctrl_tw_read,
        (const void *)sys_cctrl_tw_write,
    };
    unsigned int i;
    int rc;

    for (i = 0; i < ARRAY_SIZE(cctrl_im_names); i++) {
        rc = inter_module_register(cctrl_im_names[i], THIS_MODULE, fns[i]);
        if (rc) {
            CCTRL_ERR(CCTRL_DBG_INIT, "inter_module_register(%s) failed (%d)", cctrl_im_names[i], rc);
            continue;
        }
        cctrl_names_published |= 1u << i;
    }
}

static void cctrl_withdraw_names(void)
{
    unsigned int i;

    for (i = 0; i < ARRAY_SIZE(cctrl_im_names); i++)
        if (cctrl_names_published & (1u << i))
            inter_module_unregister(cctrl_im_names[i]);
    cctrl_names_published = 0;
}

static void cctrl_register_gsis(void)
{
    static const unsigned int gsis[] = {16, 17, 20, 21, 22, 23};
    unsigned int i;
    int rc;

    for (i = 0; i < ARRAY_SIZE(gsis); i++) {
        char pin = (char)('A' + (gsis[i] - 16));

        rc = vurm_acpi_register_gsi(NULL, gsis[i], VURM_ACPI_LEVEL_SENSITIVE, VURM_ACPI_ACTIVE_LOW);
        if (rc < 0) {
            printk(KERN_CRIT "%s: failed to register irq %d pin PIRQ%c (rc=%d)\n", __func__,
                   gsis[i], pin, rc);
            return;
        }
        CCTRL_DBG(CCTRL_DBG_INIT, "%s: registered irq %d pin PIRQ%c (rc=%d)", __func__, gsis[i],
                  pin, rc);
    }
}

static const char *const lpc_err_type[] = {
    "No error", "Invalid Address", "Timeout", "Access/Semaphore violation",
};

static void cctrl_report_lpc_error(void)
{
    unsigned int v;

    if (sys_card_ctrl_get_reg(CCTRL_SS_PM_CS_LPC_BUSACS_ERR_REG, &v)) {
        if (cctrl_log_ring_ok(&cctrl_lpc_addr_ring))
            rekl_printk(CCTRL_REKL_ID, 0, "Reading LPC Bus Access register failed\n");
        return;
    }
    if (cctrl_log_ring_ok(&cctrl_lpc_addr_ring))
        rekl_printk(CCTRL_REKL_ID, 0,
                    "LPC: CP transaction targetted an invalid address\nErrored address: 0x%04x\n"
                    "%s access to %s\nError Type: %s, %s\n",
                    v & 0xffff, (v & (1u << 17)) ? "Read" : "Write",
                    (v & (1u << 16)) ? "FPGA Register" : "I/O Range", lpc_err_type[(v >> 18) & 3],
                    (v & (1u << 31)) ? "New Error" : "Old Error");
    sys_card_ctrl_set_reg(CCTRL_SS_PM_CS_LPC_BUSACS_ERR_REG, v & (1u << 31));
}

static void cctrl_serirq_work_hdlr(struct work_struct *work)
{
    serirq_t *s = container_of(work, serirq_t, work);
    unsigned long flags;
    unsigned int bits, b;

    spin_lock_irqsave(&s->lock, flags);
    bits = s->bits;
    s->bits = 0;
    spin_unlock_irqrestore(&s->lock, flags);

    for (b = 0; b < 32; b++) {
        if (!(bits & (1u << b)))
            continue;
        switch (b) {
        case 6:
            cctrl_report_lpc_error();
            break;
        case 7:
            if (cctrl_log_ring_ok(&cctrl_lpc_tout_ring))
                rekl_printk(CCTRL_REKL_ID, 0, "LPC: CP transaction timed out internally\n");
            break;
        case 20:
            if (cctrl_log_ring_ok(&cctrl_batt_ring))
                rekl_printk(CCTRL_REKL_ID, 0, "NVRAM Low Battery Warning!!! \n");
            break;
        default:
            break;
        }
    }
}

/* Hard-interrupt context: register reads and writes only. */
static irqreturn_t report_sirq_isr(int irq, void *dev)
{
    serirq_t *s = dev;
    unsigned long flags;
    unsigned int v;

    if (irq != CCTRL_SERIRQ)
        return IRQ_NONE;
    if (sys_card_ctrl_get_reg(CCTRL_SS_PM_CS_CP_INT_REG, &v)) {
        CCTRL_ERR(CCTRL_DBG_INIT, "%s irq=%d Error: Reading CP Interrupt register failed ",
                  __func__, irq);
        return IRQ_NONE;
    }
    if (cctrl_batt_masked)
        v &= ~CPI_NVRAM_BATT;
    if (!(v & CPI_SOURCES))
        return IRQ_NONE;
    spin_lock_irqsave(&s->lock, flags);
    s->bits |= v;
    spin_unlock_irqrestore(&s->lock, flags);
    sys_card_ctrl_set_reg(CCTRL_SS_PM_CS_CP_INT_REG, v & (CPI_INV_ADDR | CPI_TR_TOUT));
    /* the battery warning comes once per load */
    if (v & CPI_NVRAM_BATT) {
        sys_card_ctrl_clear(CCTRL_SS_PM_CS_CPI_NVRAM_BATT_MSK);
        cctrl_batt_masked = 1;
    }
    schedule_work(&s->work);
    return IRQ_HANDLED;
}

static void cctrl_serial_irq_init(void)
{
    int rc = vurm_acpi_register_gsi(NULL, CCTRL_SERIRQ_GSI, VURM_ACPI_LEVEL_SENSITIVE,
                                    VURM_ACPI_ACTIVE_HIGH);

    if (rc < 0) {
        printk(KERN_CRIT "%s: failed to register irq 14 (rc=%d)\n", __func__, rc);
        return;
    }
    CCTRL_DBG(CCTRL_DBG_INIT, "%s: registered irq 14 (rc=%d)", __func__, rc);
    spin_lock_init(&cctrl_serirq.lock);
    cctrl_serirq.bits = 0;
    INIT_WORK(&cctrl_serirq.work, cctrl_serirq_work_hdlr);
    rc = request_irq(CCTRL_SERIRQ, report_sirq_isr, IRQF_SHARED, "report serial irq",
                     &cctrl_serirq);
    if (rc) {
        printk(KERN_CRIT "%s: failed to request serial irq %d\n", __func__, CCTRL_SERIRQ);
        return;
    }
    cctrl_irq_requested = 1;
    CCTRL_DBG(CCTRL_DBG_INIT, "%s: request serial irq %d (rc%d) OK", __func__, CCTRL_SERIRQ, rc);
}

int cctrl_platform_init(void)
{
    int rc;

    CCTRL_INFO(CCTRL_DBG_INIT, "Start");
    cctrl_pmfpga_phys_addr = CCTRL_PMFPGA_BASE;
    CCTRL_INFO(CCTRL_DBG_INIT, "Registering the PCI driver");
    rc = pci_register_driver(&cctrl_pci_driver);
    CCTRL_INFO(CCTRL_DBG_INIT, "pci_register_driver pci_count = %d", rc);
    if (rc < 0) {
        CCTRL_ERR(CCTRL_DBG_INIT, "PCI register failed rc = %d", rc);
        return -EFAULT;
    }
    cctrl_pci_registered = 1;
    if (!iofpga_dev_found) {
        CCTRL_ERR(CCTRL_DBG_INIT, "IOFPGA not found, probe failed ?");
        pci_unregister_driver(&cctrl_pci_driver);
        cctrl_pci_registered = 0;
        return -ENXIO;
    }
    cctrl_platform_up = 1;
    cctrl_access_init();
    cctrl_sem_disable();
    cctrl_publish_names();
    cctrl_register_gsis();
    cctrl_serial_irq_init();
    CCTRL_INFO(CCTRL_DBG_INIT, "End");
    return 0;
}

void cctrl_platform_cleanup(void)
{
    CCTRL_INFO(CCTRL_DBG_CMN, "Start");
    if (cctrl_platform_up) {
        sys_card_ctrl_clear(CCTRL_SS_PM_CS_CPI_INV_ADDR_MSK);
        sys_card_ctrl_clear(CCTRL_SS_PM_CS_CPI_TR_TOUT_MSK);
        sys_card_ctrl_clear(CCTRL_SS_PM_CS_CPI_NVRAM_BATT_MSK);
    }
    if (cctrl_irq_requested) {
        free_irq(CCTRL_SERIRQ, &cctrl_serirq);
        /* a report still queued would run against unmapped windows */
        cancel_work_sync(&cctrl_serirq.work);
        cctrl_irq_requested = 0;
    }
    cctrl_withdraw_names();
    cctrl_access_cleanup();
    if (cctrl_pci_registered) {
        pci_unregister_driver(&cctrl_pci_driver);
        cctrl_pci_registered = 0;
    }
    cctrl_platform_up = 0;
    CCTRL_INFO(CCTRL_DBG_CMN, "End");
}

/* Fresh state for a load in a process that ran an earlier one. */
void cctrl_platform_reset(void)
{
    cctrl_iofpga_phys_addr = 0;
    cctrl_pmfpga_phys_addr = 0;
    iofpga_dev_found = 0;
    cctrl_iofpga_pdev = NULL;
    cctrl_iofpga_size = 0;
    cctrl_pci_registered = 0;
    cctrl_platform_up = 0;
    cctrl_names_published = 0;
    cctrl_irq_requested = 0;
    cctrl_batt_masked = 0;
    cctrl_log_ring_reset(&cctrl_lpc_addr_ring);
    cctrl_log_ring_reset(&cctrl_lpc_tout_ring);
    cctrl_log_ring_reset(&cctrl_batt_ring);
}

/* The in value carries the core in its upper and the register index in
 * its lower 16 bits. Both come from a user process: the core is checked
 * before use and a register that faults gives -EIO instead of an oops. */
int cctrl_pfm_get_cpu_core_msr(unsigned int *val)
{
    unsigned int core = *val >> 16, reg = *val & 0xffff, lo = 0, hi = 0;
    int rc;

    CCTRL_DBG(CCTRL_DBG_CMN, "Request for Core# %d reg 0x%x online %d possible %d present %d",
              core, reg, num_online_cpus(), num_possible_cpus(), num_present_cpus());
    if (core >= (unsigned int)nr_cpu_ids || core >= num_possible_cpus() || !cpu_present(core)) {
        CCTRL_ERR(CCTRL_DBG_CMN, "Core %d not present ?", core);
        return -ENXIO;
    }
    if (!cpu_online(core)) {
        CCTRL_ERR(CCTRL_DBG_CMN, "Core %d not online ?", core);
        return -EAGAIN;
    }
    rc = rdmsr_safe_on_cpu(core, reg, &lo, &hi);
    if (rc) {
        CCTRL_ERR(CCTRL_DBG_CMN, "Reading core %d reg 0x%x failed (%d)", core, reg, rc);
        return -EIO;
    }
    *val = lo;
    CCTRL_DBG(CCTRL_DBG_CMN, "Read core %d reg 0x%x data 0x%x 0x%x", core, reg, lo, hi);
    return 0;
}
