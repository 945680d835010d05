"""Browser scenarios for rtuctl's page, run on the LAN side of a board (where rtuctl web and
the device are) in Debian's headless Chromium through chromedriver:

    python3 web_browser.py SCENARIO URL SHOT_DIR [ARG]

Each scenario drives the page as a user would, checks what it shows, saves its screenshots
in SHOT_DIR, and ends with status 0; the first failed check ends with 1 and says what it saw.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.request

from pymodbus.client import ModbusTcpClient
from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.file_detector import UselessFileDetector
from selenium.webdriver.support.ui import Select

DEVICE = "192.168.100.75"


class Failed(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, what, proc):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.05)
    raise Failed(f"{what} does not listen on 127.0.0.1:{port}")


class Page:
    """Chromium started here with its DevTools on 127.0.0.1, and chromedriver attached to it by
    that address: nothing goes by the name 'localhost', which a minimal system may not resolve."""

    def __init__(self, url, shots):
        self.url, self.shots = url, shots
        self.profile = tempfile.mkdtemp(prefix="rtu-chromium-")
        os.makedirs(os.path.join(self.profile, "Default"))
        with open(os.path.join(self.profile, "Default", "Preferences"), "w") as f:
            json.dump({"download": {"default_directory": shots, "prompt_for_download": False}}, f)
        debug, drv = free_port(), free_port()
        self.chrome = subprocess.Popen(
            ["/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--window-size=1400,1000", "--lang=en-US", "--no-first-run", f"--user-data-dir={self.profile}",
             "--remote-debugging-address=127.0.0.1", f"--remote-debugging-port={debug}", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.driver = subprocess.Popen(["/usr/bin/chromedriver", f"--port={drv}", "--allowed-ips=127.0.0.1"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.d = None
        try:
            wait_port(debug, "chromium", self.chrome)
            wait_port(drv, "chromedriver", self.driver)
            o = webdriver.ChromeOptions()
            o.debugger_address = f"127.0.0.1:{debug}"
            self.d = webdriver.Remote(command_executor=f"http://127.0.0.1:{drv}", options=o)
            self.d.set_page_load_timeout(30)
            self.d.file_detector = UselessFileDetector()  # the browser runs here: paths as they are
        except Exception:
            self.quit()
            raise

    def open(self, tab=None, url=None):
        base = url or self.url
        if tab:
            base = base.replace("/#", f"/?tab={tab}#") if "/#" in base else base + f"?tab={tab}"
        self.d.get(base)

    def tab(self, name):
        self.css(f'#tabs button[data-tab="{name}"]').click()
        self.wait(lambda: self.css(f"#tab-{name}").is_displayed(), f"tab {name} shown")

    def css(self, sel):
        return self.d.find_element(By.CSS_SELECTOR, sel)

    def all(self, sel):
        return self.d.find_elements(By.CSS_SELECTOR, sel)

    def text(self, sel):
        els = self.all(sel)
        return els[0].text if els else ""

    def wait(self, pred, what, timeout=20):
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            try:
                v = pred()
                if v:
                    return v
            except Exception as e:  # an element that is not there yet
                last = e
            time.sleep(0.2)
        self.shot("failed")
        raise Failed(f"timed out waiting for {what}" + (f" ({last})" if last else ""))

    def wait_text(self, sel, want, timeout=20):
        return self.wait(lambda: want in self.text(sel), f"'{want}' in {sel} (shows: {self.text(sel)!r})", timeout)

    def type_into(self, el, value):
        el.clear()
        el.send_keys(str(value))

    def field(self, form, name):
        return self.css(f'#{form} [data-field="{name}"]')

    def set_field(self, form, name, value):
        el = self.field(form, name)
        if el.tag_name == "select":
            Select(el).select_by_value(str(value))
        else:
            self.type_into(el, value)

    def shot(self, name):
        self.d.save_screenshot(os.path.join(self.shots, name + ".png"))

    def quit(self):
        if self.d:
            self.d.quit()
        for p in (self.driver, self.chrome):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


class Modbus:
    """Holding registers of the device by Modbus number, over Modbus TCP."""

    def __init__(self):
        self.c = ModbusTcpClient(DEVICE, port=502, timeout=2)
        if not self.c.connect():
            raise Failed("no Modbus TCP connection to the device")

    def rd(self, a):
        return self.c.read_holding_registers(a - 40001, 1, slave=1).registers[0]

    def wr(self, a, v):
        if self.c.write_register(a - 40001, v, slave=1).isError():
            raise Failed(f"the device refused {a}={v}")

    def close(self):
        self.c.close()


def api(url, path, token=True, body=None):
    """The page's API as another program would call it: (status, JSON)."""
    base, _, tok = url.partition("/#token=")
    req = urllib.request.Request(base + path, data=None if body is None else json.dumps(body).encode(),
                                 method="GET" if body is None else "POST")
    if token:
        req.add_header("X-Token", tok if token is True else token)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def overview(p, _):
    p.open()
    p.wait_text("#ov-identity", "Core Program")
    p.wait_text("#ov-error", "0x1800")
    p.wait_text("#ov-error-bits", "a stored record is invalid")
    p.wait_text("#ov-error-bits", "a module on serial port 4 did not answer")
    p.wait_text("#link", "device answers")
    if "token" in p.d.current_url:
        raise Failed("the token stays in the address bar: " + p.d.current_url)
    p.wait_text("#ov-serial", "modbus-rtu")
    p.shot("overview")
    # The page without its token: rtuctl refuses, and the page says so.
    p.d.execute_script("sessionStorage.clear()")
    p.open(url=p.url.split("#")[0])
    p.wait_text("#link", "no token")


def registers(p, _):
    p.open("registers")
    p.type_into(p.css("#reg-ranges"), "40201..40205 30001..30002")
    p.css("#reg-form button").click()
    p.wait(lambda: p.text('td[data-reg="40203"]') != "", "40203 shown")
    c = Modbus()
    c.wr(40203, 4321)
    p.wait_text('td[data-reg="40203"]', "4321", timeout=10)
    # A write from the page: the device has it, and the table shows it.
    p.type_into(p.css("#write-text"), "40205=-2")
    p.css("#write-form button").click()
    p.wait_text("#write-result", "Written: 40205=65534")
    p.wait_text('td[data-reg="40205"]', "65534", timeout=10)
    if c.rd(40205) != 65534:
        raise Failed("the page's write did not reach the device")
    c.close()
    p.shot("registers")


def modules(p, _):
    """A module table entered through the page: the entry on a slave-mode port is flagged,
    the warning's own button makes the port a master, and the module's values appear."""
    p.open("modules")
    p.wait(lambda: p.all("#mod-table th"), "the module table")
    p.css("#mod-add").click()
    row = p.all("#mod-table tr.entry")[-1]
    for key, value in (("port", "2"), ("unit", 7), ("function", 3), ("period", "100ms"), ("local", 40101),
                       ("module", 40001), ("count", 4)):
        el = row.find_element(By.CSS_SELECTOR, f'[data-key="{key}"]')
        if el.tag_name == "select":
            Select(el).select_by_value(str(value))
        else:
            p.type_into(el, value)
    p.css("#mod-load").click()
    p.wait_text("#mod-result", "not in master mode")
    p.wait_text("#mod-table", "never polled: port 2 is in slave mode")
    p.css("#mod-result button.fix").click()
    p.wait_text("#mod-result", "serial2.state")
    p.wait_text("#mod-table", "last good poll", timeout=15)
    p.shot("modules")
    p.tab("registers")
    p.type_into(p.css("#reg-ranges"), "40101..40104")
    p.css("#reg-form button").click()
    p.wait(lambda: [p.text(f'td[data-reg="{r}"]') for r in range(40101, 40105)] == ["11", "22", "33", "44"],
           "the module's registers 11 22 33 44 in 40101..40104")
    # A value the device's descriptions do not allow is refused with what is legal.
    p.tab("modules")
    p.wait(lambda: p.all("#mod-table tr.entry"), "the table")
    p.type_into(p.all("#mod-table tr.entry")[0].find_element(By.CSS_SELECTOR, '[data-key="count"]'), 500)
    p.css("#mod-load").click()
    p.wait_text("#mod-result", "Not accepted")
    p.wait_text("#mod-result", "1..120")


def pid(p, _):
    """A loop set up through the page around a first-order process on the LAN side: it
    settles on its set point, and the trend shows it."""
    SP = 500
    c = Modbus()
    for a in range(40300, 40311):
        c.wr(a, 0)
    stop = threading.Event()

    def process():  # the measured value moves half way to the output every 0.1 s
        y = 0.0
        while not stop.is_set():
            y += 0.5 * (c.rd(40302) - y)
            c.wr(40301, round(y))
            time.sleep(0.1)

    p.open("pid")
    p.wait(lambda: p.all('#pid-form [data-field="kp"]'), "the loop's form")
    Select(p.css("#pid-loop")).select_by_value("2")
    time.sleep(1)
    p.wait(lambda: p.all('#pid-form [data-field="kp"]'), "the loop's form")
    for name, value in (("enable", "on"), ("run_reg", 40300), ("pv_reg", 40301), ("out_reg", 40302),
                        ("sp_reg", 40303), ("kp_reg", 40304), ("ti_reg", 40306), ("tt_reg", 40310),
                        ("max_reg", 40308), ("min_reg", 40309), ("sp", SP), ("kp", 0.5), ("ti", 30), ("tt", 30),
                        ("max", 1000), ("min", 0), ("run", 1)):
        p.set_field("pid-form", name, value)
    t = threading.Thread(target=process, daemon=True)
    t.start()
    try:
        p.css("#pid-apply").click()
        p.wait_text("#pid-result", "sp")
        if "refused" in p.text("#pid-result") or "Not accepted" in p.text("#pid-result"):
            raise Failed("the loop was refused: " + p.text("#pid-result"))

        def settled():
            tr = p.d.execute_script("return window.rtuTrend.map(x => [x[1], x[2], x[3]])")
            last = tr[-10:]
            return len(tr) > 20 and any(pv < SP * 0.5 for _, pv, _ in tr) and \
                all(sp == SP and abs(pv - SP) <= 0.03 * SP for sp, pv, _ in last)
        p.wait(settled, "the measured value settled within 3 % of the set point", timeout=60)
        time.sleep(1)
        p.d.execute_script("window.scrollTo(0, 0)")
        p.shot("pid")
    finally:
        stop.set()
        t.join()
        p.set_field("pid-form", "run", 0)
        p.set_field("pid-form", "enable", "off")
        p.css("#pid-apply").click()
        time.sleep(1)
        c.close()


def refusals(p, _):
    """A value out of range is refused in the form with its legal range; nothing is sent."""
    p.open("settings")
    p.wait(lambda: p.all('#set-net0 [data-field="port"]'), "the net0 form")
    p.set_field("set-net0", "port", 70000)
    p.css("#set-net0 ~ .row button").click()
    p.wait_text("#set-net0-result", "net0.port 70000 is not allowed; legal: 1..65530")
    if "invalid" not in p.field("set-net0", "port").get_attribute("class"):
        raise Failed("the refused field is not marked")
    p.d.execute_script("arguments[0].scrollIntoView({block: 'center'})", p.css("#set-net0"))
    p.shot("settings-refused")
    status, got = api(p.url, "/api/get?names=net0")
    if status != 200 or got["port"] != 500:
        raise Failed(f"net0 changed after a refused form: {got}")
    # A setting the device takes: shown as the change it made.
    p.set_field("set-serial1", "parity", "even")
    p.css("#set-serial1 ~ .row button").click()
    p.wait_text("#set-serial1-result", 'serial1.parity: "none" -> "even"')
    p.set_field("set-serial1", "parity", "none")
    p.css("#set-serial1 ~ .row button").click()
    p.wait_text("#set-serial1-result", 'serial1.parity: "even" -> "none"')


def dnp(p, secret):
    """The DNP3 view shows channel, sessions and mapping; a password set through the page is
    never shown again, nor answered by the API."""
    p.open("dnp")
    p.wait(lambda: p.all('#dnp-channel [data-field="port"]'), "the channel form")
    p.set_field("dnp-channel", "port", "net0")
    p.set_field("dnp-channel", "slaver_station", 10)
    p.css("#dnp-channel-apply").click()
    p.wait_text("#dnp-channel-result", "channel.port")
    # The view reads the device again after a change; edits wait for it.
    p.wait(lambda: p.field("dnp-channel", "port").get_attribute("data-orig") == "net0", "the view read again")
    # Two mapping entries through the grid: a value outside the description is refused there.
    for reg in (40101, 40302):
        p.css("#dnp-map-add").click()
        row = p.all("#dnp-mapping tr.entry")[-1]
        p.type_into(row.find_element(By.CSS_SELECTOR, '[data-field="modbus_reg"]'), reg)
    p.type_into(p.all("#dnp-mapping tr.entry")[-1].find_element(By.CSS_SELECTOR, '[data-field="event_class"]'), 9)
    p.css("#dnp-map-apply").click()
    p.wait_text("#dnp-map-result", "map.1.event_class 9 is not allowed; legal: 0..7")
    p.type_into(p.all("#dnp-mapping tr.entry")[-1].find_element(By.CSS_SELECTOR, '[data-field="event_class"]'), 1)
    p.css("#dnp-map-apply").click()
    p.wait_text("#dnp-map-result", 'map.1.data_type: 0 -> "int16"')
    p.wait(lambda: p.all('#dnp-mapping tr[data-entry="1"] [data-orig="40302"]'), "entry 1 read back")
    j = json.dumps({"sessions": [{"session": 0, "master_station": 1, "points": {"analog_inputs": [0, 1]}}]})
    p.d.execute_script("document.getElementById('dnp-json').value = arguments[0]", j)
    p.css("#dnp-json-apply").click()
    p.wait_text("#dnp-json-result", "session.0.master_station")
    p.wait_text("#dnp-sessions", "analog_inputs: 0, 1")
    p.type_into(p.css('#dnp-identity [data-field="password"]'), secret)
    p.css("#dnp-identity-apply").click()
    p.wait(lambda: "ok" in p.css("#dnp-identity-result").get_attribute("class"), "the identity saved")
    time.sleep(0.5)
    p.d.refresh()  # the page as it comes from the device again, its token kept for this tab
    p.wait(lambda: p.all('#dnp-mapping [data-orig="40302"]'), "the mapping")
    p.d.execute_script("window.scrollTo(0, 0)")
    p.shot("dnp")
    if secret in p.d.page_source:
        raise Failed("the password is shown on the page")
    for path in ("/api/dnp", "/api/get?names=dnp_identity", "/api/dump"):
        base, _, tok = p.url.partition("/#token=")
        req = urllib.request.Request(base + path, headers={"X-Token": tok})
        with urllib.request.urlopen(req, timeout=10) as r:
            if secret.encode() in r.read():
                raise Failed(f"{path} answers the password")


def backup(p, _):
    """A backup downloaded through the page, then restored through it."""
    p.open("backup")
    p.css("#bk-dump").click()
    p.wait_text("#bk-result", "Backup downloaded")
    path = p.wait(lambda: next((os.path.join(p.shots, f) for f in os.listdir(p.shots)
                                if f.startswith("rtu-backup-") and f.endswith(".json")), None), "the download")
    dump = json.load(open(path))
    os.unlink(path)
    if "blocks" not in json.dumps(dump) and "sys" not in json.dumps(dump):
        raise Failed("the download is no dump")
    status, _ = api(p.url, "/api/set", body={"assignments": ["serial3.baud=19200"]})
    if status != 200:
        raise Failed("could not change serial3")
    with open(os.path.join(p.shots, "restore.json"), "w") as f:
        json.dump(dump, f)
    p.css("#bk-file").send_keys(os.path.join(p.shots, "restore.json"))
    p.css("#bk-restore").click()
    p.wait_text("#bk-result", "Restored:")
    os.unlink(os.path.join(p.shots, "restore.json"))
    status, got = api(p.url, "/api/get?names=serial3")
    if got["baud"] != 9600:
        raise Failed(f"the restore did not bring serial3 back: {got}")
    p.shot("backup")


def shots(p, _):
    """Local I/O in engineering units (the board has 12 mA on AI1, 20 mA on AI2, DI1 and DI3
    on), and the remaining views for the record."""
    p.open("io")
    p.wait_text("#io-ai", "12.000 mA")
    p.wait_text("#io-ai", "20.000 mA")
    p.wait(lambda: "on" in p.css('#io-di [data-reg="10001"]').get_attribute("class"), "DI1 lit")
    p.shot("io")
    p.open("clock")
    p.wait_text("#clk-now", "Z")
    p.shot("clock")


SCENARIOS = {f.__name__: f for f in (overview, registers, modules, pid, refusals, dnp, backup, shots)}

if __name__ == "__main__":
    name, url, shot_dir = sys.argv[1:4]
    arg = sys.argv[4] if len(sys.argv) > 4 else None
    os.makedirs(shot_dir, exist_ok=True)
    page = Page(url, shot_dir)
    try:
        SCENARIOS[name](page, arg)
    except Failed as e:
        print(f"{name}: {e}", file=sys.stderr)
        sys.exit(1)
    except Exception as e:  # a step that could not be taken: where, without the driver's stack
        page.shot("failed")
        where = [f"line {f.lineno} in {f.name}: {f.line}" for f in traceback.extract_tb(e.__traceback__)
                 if f.filename == __file__]
        print(f"{name}: {type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''}", *where, sep="\n  ",
              file=sys.stderr)
        sys.exit(1)
    finally:
        page.quit()
