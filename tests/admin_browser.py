#!/usr/bin/python3
"""ovrinhub's support pages and metrics, end to end: the service as its own process on loopback,
shops that push over HTTP, and the pages driven in headless Chromium as support staff use them.

  admin_browser.py BIN_DIR browser [SCREENSHOT_DIR]   log in, silent shop, pause, retry, logout
  admin_browser.py BIN_DIR metrics                    /metrics over HTTP with its token

Every wait is bounded; the whole run is cut at three minutes."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ORIGIN = "hostname=PDV01; os=windows; vanta=13.2; script=Agente Vanta/ovrinpush"
HOSTILE = "<script>alert(1)</script>"
# A pass whose table "caixa" was created again by the shop's software without the tracking columns,
# on a shop whose clock is two hours ahead and whose agent reaches the service by plain http://, with
# two tables the agent does not copy.
FAILING_PASS = {
    "versao": "26.12.16", "sistema": "Windows 10.0.19045", "servidor_banco": "10.11.6-MariaDB", "codigo": 1,
    "duracao_ms": 3200, "relogio_diferenca_s": 7200, "pausado": False, "sem_tls": True, "pasta_log_bytes": 1536000,
    "tabelas": [
        {"tabela": "vendas", "pendentes": 120000, "em_erro": 3, "exclusoes_pendentes": 2, "ultimo_erro": None,
         "colunas": True, "gatilhos": True, "exclusoes": True,
         "verificacao": {"quando_ms": 1797400800000, "linhas": 120000, "diferentes": 3, "so_web": 2, "so_loja": 1,
                         "contagem": False, "linhas_web": 0}},
        {"tabela": "caixa", "pendentes": None, "em_erro": None, "exclusoes_pendentes": 0,
         "ultimo_erro": "erro ao ler caixa: Unknown column 'sinc_status' in 'WHERE'", "colunas": False,
         "gatilhos": False, "exclusoes": False}],
    "tabelas_fora": [
        {"tabela": "itens venda", "motivo": "nome fora do padrão de identificador (o serviço não aceita outros nomes)"},
        {"tabela": "log_acessos", "motivo": "sem PRIMARY KEY e com mais de 100000 linhas (sync_whole_table_max_rows)"}]}


class Hub:
    """ovrinhub serve on free ports of the loopback, with two shops and the two tokens."""

    def __init__(self, bin_dir, work):
        self.program = os.path.join(bin_dir, "ovrinhub")
        self.data = os.path.join(work, "dados")
        self.tokens = {1: self._token("add-shop", "1", "Padaria Central"), 2: self._token("add-shop", "2", HOSTILE)}
        self.admin_token = self._token("admin-token")
        self.metrics_token = self._token("metrics-token")
        self.log_path = os.path.join(work, "ovrinhub.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            [self.program, "serve", "-data", self.data, "-listen", "127.0.0.1:0", "-admin-listen", "127.0.0.1:0",
             "-silent-after", "60"], stdout=self.log, stderr=self.log)
        self.port = self.admin_port = None
        deadline = time.time() + 20
        while time.time() < deadline and (self.port is None or self.admin_port is None):
            text = open(self.log_path).read()
            m = re.search(r"ovrinhub atendendo em http://127\.0\.0\.1:(\d+)", text)
            a = re.search(r"páginas do suporte e /metrics em http://127\.0\.0\.1:(\d+)", text)
            self.port = int(m.group(1)) if m else None
            self.admin_port = int(a.group(1)) if a else None
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        assert self.port and self.admin_port, "ovrinhub did not start: " + open(self.log_path).read()
        self.admin = "http://127.0.0.1:%d" % self.admin_port

    def _token(self, *args):
        out = subprocess.run([self.program, *args, "-data", self.data], capture_output=True, text=True, timeout=30)
        assert out.returncode == 0, out.stderr
        return out.stdout.strip().splitlines()[-1]

    def call(self, path, body):
        """POSTs a JSON body to the shops' listener; gives the status and the parsed answer."""
        req = urllib.request.Request("http://127.0.0.1:%d/api/v1%s" % (self.port, path),
                                     data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def push(self, shop, rows):
        return self.call("/sync/push", {
            "empresa_vok_codigo": shop, "empresa_sync_token": self.tokens[shop], "sync_origem": ORIGIN,
            "batches": [{"table": "vendas", "primary_key": "id", "rows": rows}]})

    def report(self, shop, **state):
        """The shop's agent tells the service its state (the state call)."""
        return self.call("/sync/estado", {"empresa_vok_codigo": shop, "empresa_sync_token": self.tokens[shop],
                                          "sync_origem": ORIGIN, "estado": state})

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def get(url, token=None):
    req = urllib.request.Request(url, headers={"Authorization": "Bearer " + token} if token else {})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.headers, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


def metric(text, line_start):
    for line in text.splitlines():
        if line.startswith(line_start + " "):
            return float(line.split()[-1])
    raise AssertionError("no metric %s in:\n%s" % (line_start, text))


def test_metrics(hub):
    status, _, _ = get(hub.admin + "/metrics")
    assert status == 401, status
    status, _, _ = get(hub.admin + "/metrics", "errado")
    assert status == 401, status
    assert hub.push(1, [{"id": 1, "total": "10.50"}, {"id": 2, "total": "3.00"}])[0] == 200
    assert hub.push(2, [{"id": 1}])[0] == 200
    assert hub.call("/sync/push", {"empresa_vok_codigo": 1, "empresa_sync_token": "errado"})[0] == 401
    # The shops' port has no metrics, and the support port none of the shops' calls.
    assert get("http://127.0.0.1:%d/metrics" % hub.port, hub.metrics_token)[0] == 404
    status, headers, text = get(hub.admin + "/metrics", hub.metrics_token)
    assert status == 200, (status, text)
    assert headers["Content-Type"].startswith("text/plain; version=0.0.4"), headers["Content-Type"]
    assert metric(text, 'ovrinhub_requests_total{call="push",status="200"}') == 2
    assert metric(text, 'ovrinhub_requests_total{call="push",status="401"}') == 1
    assert metric(text, 'ovrinhub_unauthorized_total{client="127.0.0.1"}') == 1
    assert metric(text, 'ovrinhub_request_duration_seconds_count{call="push"}') == 3
    assert metric(text, 'ovrinhub_request_duration_seconds_bucket{call="push",le="+Inf"}') == 3
    assert metric(text, "ovrinhub_rows_stored_total") == 3
    assert metric(text, "ovrinhub_bytes_stored_total") > 0
    assert metric(text, "ovrinhub_rows_held") == 3
    assert metric(text, "ovrinhub_shops") == 2
    assert metric(text, "ovrinhub_shops_silent") == 0
    assert metric(text, "ovrinhub_store_errors_total") == 0
    # What the shops' agents report of their side: two failing passes in a row on shop 1.
    for _ in range(2):
        assert hub.report(1, **FAILING_PASS) == (200, {"ok": True})
    assert hub.report(2, versao="26.12.16", codigo=0, tabelas=[{"tabela": "vendas", "pendentes": 5, "em_erro": 0,
                                                                "colunas": True, "gatilhos": True}])[0] == 200
    status, answer = hub.report(1, codigo="um")
    assert status == 400 and answer["error"] == "relatório de estado inválido: codigo", (status, answer)
    status, _, text = get(hub.admin + "/metrics", hub.metrics_token)
    assert metric(text, 'ovrinhub_shop_pending_rows{shop="1"}') == 120000
    assert metric(text, 'ovrinhub_shop_error_rows{shop="1"}') == 3
    assert metric(text, 'ovrinhub_shop_failing_passes{shop="1"}') == 2
    assert metric(text, 'ovrinhub_shop_clock_offset_seconds{shop="1"}') == 7200
    assert metric(text, 'ovrinhub_shop_drift_rows{shop="1"}') == 6
    assert metric(text, 'ovrinhub_shop_last_verification_timestamp_seconds{shop="1"}') == 1797400800
    assert metric(text, 'ovrinhub_shop_drift_rows{shop="2"}') == 0
    assert metric(text, 'ovrinhub_shop_pending_rows{shop="2"}') == 5
    assert metric(text, 'ovrinhub_shop_failing_passes{shop="2"}') == 0
    assert metric(text, 'ovrinhub_requests_total{call="estado",status="200"}') == 3
    assert metric(text, 'ovrinhub_requests_total{call="estado",status="400"}') == 1
    # Every line is a comment or "name{labels} value", as a Prometheus scrape reads them.
    assert status == 200
    for line in text.splitlines():
        assert line.startswith("# ") or re.fullmatch(r'[a-z_]+(\{[a-z]+="[^"]*"(,[a-z]+="[^"]*")*\})? [0-9.e+-]+',
                                                       line), line


def browser(width, height):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--window-size=%d,%d" % (width, height), "--lang=pt-BR", "--no-first-run"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(20)
    return driver


def shot(driver, folder, name, width):
    """The whole page as a person scrolls it, `width` pixels wide."""
    if not folder:
        return
    height = driver.execute_script("return document.documentElement.scrollHeight")
    driver.set_window_size(width, min(max(height + 140, 600), 4000))
    driver.save_screenshot(os.path.join(folder, name))


def phone_shot(driver, shots, url, name):
    """The page at `url` as a phone shows it (one card per row), then back to the desktop's width."""
    if not shots:
        return
    driver.set_window_size(412, 900)
    driver.get(url)
    shot(driver, shots, name, 412)
    driver.set_window_size(1280, 900)


def test_browser(hub, shots):
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

    # Shop 1 pushed just now; shop 2 (the hostile name) never did, and tried with a wrong token.
    assert hub.push(1, [{"id": 1, "total": "10.50"}, {"id": 2, "total": "3.00"}])[0] == 200
    assert hub.call("/sync/push", {"empresa_vok_codigo": 2, "empresa_sync_token": "velho"})[0] == 401
    # Shop 1's agent reports trouble on its side; shop 2's, paused by the shop's staff, no pass.
    assert hub.report(1, **FAILING_PASS)[0] == 200
    assert hub.report(2, versao="26.12.16", pausado=True)[0] == 200

    driver = browser(1280, 900)
    try:
        def text(css):
            return driver.find_element(By.CSS_SELECTOR, css).text

        def after(condition, what):
            """Waits (10 s at most) for the page a click leads to, loaded whole."""
            WebDriverWait(driver, 10).until(
                lambda d: condition(d) and d.execute_script("return document.readyState") == "complete",
                message="no " + what)

        def shown(css):
            return lambda d: d.find_elements(By.CSS_SELECTOR, css)

        def no_alert():
            try:
                driver.switch_to.alert
            except NoAlertPresentException:
                return True
            return False

        driver.get(hub.admin + "/")
        assert driver.current_url.endswith("/entrar"), driver.current_url
        driver.find_element(By.ID, "token").send_keys("palpite")
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        after(shown("#mensagem"), "message after a wrong token")
        assert text("#mensagem") == "Token inválido.", driver.page_source
        time.sleep(1.2)  # a failed login makes the next try wait a second

        driver.find_element(By.ID, "token").send_keys(hub.admin_token)
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        after(lambda d: d.title.startswith("Lojas"), "shops page after login")
        rows = driver.find_elements(By.CSS_SELECTOR, "#lojas tbody tr")
        assert [r.get_attribute("data-loja") for r in rows] == ["2", "1"], [r.text for r in rows]
        assert rows[0].get_attribute("class") == "silenciosa"
        assert "SEM ENVIO" in rows[0].text and "SEM ENVIO" not in rows[1].text
        assert HOSTILE in rows[0].text, rows[0].text  # shown as text, never run
        # A wrong token naming shop 2 is no call of the shop's: it is counted by its address.
        assert "loja ou token inválido" not in rows[0].text, rows[0].text
        refused = driver.find_elements(By.CSS_SELECTOR, "#recusadas tbody tr")
        assert refused and refused[0].find_element(By.TAG_NAME, "td").text == "127.0.0.1", [r.text for r in refused]
        # The agent's version and system from its report; the toolchain's text is no version.
        assert "ovrinpush 26.12.16" in rows[1].text and "Windows 10.0.19045 · PDV01" in rows[1].text, rows[1].text
        assert "13.2" not in rows[1].text, rows[1].text
        # Beside the silent one, the shop with a problem on its side, with what waits there.
        assert rows[1].get_attribute("class") == "problema", rows[1].get_attribute("class")
        assert "problema na loja" in rows[1].text and "relógio errado" in rows[1].text, rows[1].text
        assert "sem TLS" in rows[1].text and "sem TLS" not in rows[0].text, rows[1].text
        assert "120000 pendente(s), 3 em erro" in rows[1].text, rows[1].text
        assert "agente pausado" in rows[0].text and "problema na loja" not in rows[0].text, rows[0].text
        assert "1 com problema na loja" in text(".resumo"), text(".resumo")
        assert no_alert()
        cookie = driver.get_cookie("ovrinhub_sessao")
        assert cookie and cookie["httpOnly"] and cookie["sameSite"] == "Strict", cookie
        shot(driver, shots, "suporte-lojas.png", 1280)

        # The shop with the problem: its agent's line, its clock, its tables as the shop sees them.
        rows[1].find_element(By.TAG_NAME, "a").click()
        after(lambda d: d.title.startswith("Loja 1"), "shop page with a problem")
        agent = text("#agente")
        assert "passagem com erros (código 1) em 3.2 s" in agent and "120000 pendente(s), 3 em erro" in agent, agent
        assert "Agente 26.12.16 · Windows 10.0.19045 · banco 10.11.6-MariaDB · pasta de log 1.5 MiB" in agent, agent
        assert "Relógio da loja 2 h adiantado" in text("#relogio"), text("#relogio")
        assert "o token e as linhas viajam abertos na rede" in text("#sem-tls"), text("#sem-tls")
        left_out = text("#tabelas-fora")
        assert "2 tabela(s) do banco da loja não vão para a cópia" in left_out and "log_acessos — sem PRIMARY KEY" in left_out, left_out
        local = driver.find_elements(By.CSS_SELECTOR, "#tabelas-loja tbody tr")
        assert [r.find_element(By.TAG_NAME, "td").text for r in local] == ["vendas", "caixa"], [r.text for r in local]
        assert "Unknown column 'sinc_status' in 'WHERE'" in local[1].text, local[1].text
        assert "sem colunas de rastreamento; sem gatilhos" in local[1].text, local[1].text
        assert "3 diferente(s), 2 só na web, 1 só na loja (reparadas)" in local[0].text, local[0].text
        assert local[1].get_attribute("class") == "silenciosa" and local[0].get_attribute("class") != "silenciosa"
        shot(driver, shots, "suporte-loja-problema.png", 1280)
        phone_shot(driver, shots, hub.admin + "/loja/1", "suporte-loja-problema-celular.png")
        driver.get(hub.admin + "/")

        driver.find_elements(By.CSS_SELECTOR, "#lojas tbody tr")[0].find_element(By.TAG_NAME, "a").click()
        after(lambda d: d.title.startswith("Loja 2"), "shop page")
        assert "agente pausado" in text("#agente") and "nenhuma passagem" in text("#agente"), text("#agente")
        assert HOSTILE in text("h1") and no_alert()
        driver.find_element(By.ID, "pausar").click()
        after(lambda d: d.current_url.endswith("?feito=pausada"), "word after pausing")
        assert "Loja pausada" in text("#feito"), driver.page_source
        assert "PAUSADA" in text("main")
        status, answer = hub.push(2, [{"id": 7}])
        assert status == 503 and answer.get("code") == "sync_paused", (status, answer)

        Select(driver.find_element(By.ID, "tabela")).select_by_visible_text("todas as tabelas")
        driver.find_element(By.ID, "fila").click()
        after(lambda d: d.current_url.endswith("?feito=fila"), "word after queueing")
        assert "enfileirado" in text("#feito")
        assert "retry_erros (todas)" in text("#comandos") and "aguardando" in text("#comandos"), text("#comandos")
        status, answer = hub.call("/sync/comandos/pendentes",
                                  {"empresa_vok_codigo": 2, "empresa_sync_token": hub.tokens[2]})
        assert status == 200 and [c["tipo"] for c in answer["comandos"]] == ["retry_erros"], answer
        driver.get(hub.admin + "/loja/2")
        calls = text("#chamadas")
        assert "503" in calls and "Sincronização pausada" in calls, calls
        shot(driver, shots, "suporte-loja.png", 1280)

        phone_shot(driver, shots, hub.admin + "/", "suporte-lojas-celular.png")

        driver.find_element(By.CSS_SELECTOR, "header button").click()
        after(lambda d: d.current_url.endswith("/entrar"), "login page after logout")
        assert driver.current_url.endswith("/entrar"), driver.current_url
        driver.get(hub.admin + "/loja/2")
        assert driver.current_url.endswith("/entrar"), driver.current_url
    finally:
        driver.quit()


def main():
    if len(sys.argv) < 3 or sys.argv[2] not in ("browser", "metrics"):
        print(__doc__, file=sys.stderr)
        return 2
    signal.alarm(180)
    bin_dir, what = sys.argv[1], sys.argv[2]
    shots = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    if shots:
        os.makedirs(shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="ovrin-admin-")
    hub = Hub(bin_dir, work)
    try:
        if what == "metrics":
            test_metrics(hub)
        else:
            test_browser(hub, shots)
        print("ok: " + what)
        return 0
    except AssertionError:
        print("--- ovrinhub log ---\n" + open(hub.log_path).read(), file=sys.stderr)
        raise
    finally:
        hub.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
