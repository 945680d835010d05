#pragma once
#include "platform/board.h"
#include "platform/sim/board_image.h"

namespace platform {

// The simulated board: devices read and drive the mapped board image.
class SimBoard : public Board {
 public:
  SimBoard();
  ~SimBoard() override;
  const char* name() const override { return "sim"; }
  // The mapped image, nullptr when $RTU_ROOT/dev/board is missing or unusable.
  sim::BoardImage* image() { return img_; }

  int gpio_open() override;
  int gpio_config(int h, uint16_t pin, uint16_t mode) override;
  int gpio_read(int h, uint16_t pin, uint16_t* value) override;
  int gpio_write(int h, uint16_t pin, uint16_t value) override;
  void gpio_close(int h) override;
  int spi_open() override;
  int spi_bits_per_word(int h, uint8_t bits) override;
  int spi_max_speed(int h, uint32_t hz) override;
  int spi_transfer16(int h, uint16_t tx, uint16_t* rx) override;
  int tmp_open() override;
  int tmp_select(int h, uint8_t addr) override;
  int tmp_write(int h, const uint8_t* data, int n) override;
  int tmp_read(int h, uint8_t addr, uint8_t reg, uint8_t out[2]) override;
  int adc_open() override;
  int adc_read(int h, uint32_t* value) override;
  int rtc_set(const struct tm& t) override;
  int clock_get(struct timespec* ts) override;
  int clock_set(const struct timespec* ts) override;
  int serial_line_mode(int fd, const serial_rs485_232& mode) override;
  int can_open(const char* ifname) override;
  int can_filter(int fd, const CanFilter* f, int n, uint32_t err_mask) override;
  int can_write(int fd, const CanFrame& f) override;
  int can_read(int fd, CanFrame* f) override;
  // Refuses the host's own network namespace: rtud would readdress the host's interfaces.
  int start_check() override;

  // The converter channel (0..7) that a command word selects, -1 for none.
  static int adc_channel_of(uint16_t command);

 private:
  int open_device();
  sim::BoardImage* img_ = nullptr;
  // The CAN bus of the simulated board: the device's datagram socket at run/<if>.dev, the
  // modules' at run/<if>.bus; filters applied here, as the kernel would.
  struct CanSock {
    int fd = -1;
    int n = 0;
    CanFilter f[8];
    uint32_t err_mask = 0;
    char bus[108] = "";
  };
  CanSock* can_sock(int fd);
  CanSock can_[2];
  int spi_pending_ = -1;  // channel whose conversion the next transfer clocks out
  uint8_t tmp_addr_ = 0;
};

// The start decision of the simulated board: refused when the process shares the network
// namespace of init (both identities as readlink gives them, "net:[N]"), unless allowed.
// An identity that could not be read (empty) does not refuse: without rights over init's
// namespace the process cannot reconfigure the host either.
bool sim_netns_refused(const char* self_ns, const char* init_ns, bool allow);
inline constexpr const char* kAllowHostNetEnv = "RTU_SIM_ALLOW_HOST_NET";

// Creates or checks a board image file of the fixed layout; 0 or -1.
int sim_board_create(const char* file);

}  // namespace platform
