-- A small bakery's database, as its management software would keep it: sales with an integer
-- key, sale items with a composite key, files with a binary key; DECIMAL, dates and times, NULLs,
-- accented text and emoji, a BLOB; a function, a view and a trigger of the shop's own.
SET SESSION max_recursive_iterations = 100000;

CREATE TABLE vendas (
  id BIGINT PRIMARY KEY AUTO_INCREMENT,
  loja INT NOT NULL,
  total DECIMAL(12,2),
  quando DATETIME,
  hora TIME,
  cliente VARCHAR(60),
  obs TEXT,
  foto BLOB
) DEFAULT CHARSET=utf8mb4;

CREATE TABLE itens (
  venda BIGINT NOT NULL,
  linha INT NOT NULL,
  produto VARCHAR(40) NOT NULL,
  qtd DECIMAL(10,3) NOT NULL,
  PRIMARY KEY (venda, linha)
) DEFAULT CHARSET=utf8mb4;

CREATE TABLE arquivos (
  hash VARBINARY(8) PRIMARY KEY,
  conteudo BLOB
) DEFAULT CHARSET=utf8mb4;

CREATE FUNCTION com_taxa(v DECIMAL(12,2)) RETURNS DECIMAL(12,2) DETERMINISTIC RETURN v * 1.1;

CREATE VIEW totais AS SELECT loja, SUM(total) AS soma, COUNT(*) AS n FROM vendas GROUP BY loja;

CREATE TRIGGER itens_maiusculas BEFORE INSERT ON itens FOR EACH ROW SET NEW.produto = UPPER(NEW.produto);

INSERT INTO vendas (id, loja, total, quando, hora, cliente, obs, foto)
WITH RECURSIVE n (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
SELECT i, i % 3, i * 7 + (i % 100) / 100, TIMESTAMP('2024-06-01 08:00:00') + INTERVAL i MINUTE,
       SEC_TO_TIME(i * 37 % 86400), IF(i % 5 = 0, NULL, CONCAT('Cliente ', i, ' João ção 😀')),
       IF(i % 7 = 0, NULL, 'sem açúcar'), IF(i % 4 = 0, UNHEX(LPAD(HEX(i), 8, '0')), NULL)
FROM n;

INSERT INTO itens (venda, linha, produto, qtd)
WITH RECURSIVE n (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000)
SELECT i % 3000 + 1, i, CONCAT('pão de queijo ', i), i / 8 FROM n;

INSERT INTO arquivos VALUES (X'00', X'01'), (X'FF00', 'texto'), (X'0000', NULL), ('abc', X'C3A7');
